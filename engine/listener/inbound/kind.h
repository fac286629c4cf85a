#pragma once
// What every configured listener kind shares beyond its base: its option record, its name, and
// the addresses it listens on (fixed once it started).

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"

namespace tessik::listener::inbound {

// The allow-LAN switch of the listener manager.
bool AllowLanSwitch();

// Joins addresses with ",".
std::string JoinAddresses(const std::vector<std::string>& addresses);

// `O` is a plain option record with a `Base` member. With `lanGuarded`, the listen addresses
// follow the allow-LAN switch of the listener manager, read when the listener starts.
template <typename O>
class Kind : public constant::InboundListener {
 public:
  Kind(std::shared_ptr<const Options<O>> config, Base base, bool lanGuarded)
      : config_(std::move(config)), base_(std::move(base)), lanGuarded_(lanGuarded) {}

  std::string Name() const override { return base_.Name(); }
  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }
  // The addresses it listens on once started; before, those it would listen on now.
  std::string RawAddress() const override {
    if (started_) return startedAddress_;
    return base_.RawAddress(AllowLanNow());
  }
  const O& options() const { return config_->option; }

 protected:
  // The addresses to open, fixed from now on.
  std::vector<std::string> StartAddresses() {
    auto addresses = base_.Addresses(AllowLanNow());
    startedAddress_ = JoinAddresses(addresses);
    started_ = true;
    return addresses;
  }
  bool AllowLanNow() const { return !lanGuarded_ || AllowLanSwitch(); }

  std::shared_ptr<const Options<O>> config_;
  Base base_;

 private:
  bool lanGuarded_;
  bool started_ = false;
  std::string startedAddress_;
};

// The actual addresses of a kind's listeners, each behind `prefix`.
template <typename L>
std::vector<std::string> ListenerAddresses(const std::vector<std::unique_ptr<L>>& listeners,
                                           std::string_view prefix = {}) {
  std::vector<std::string> addresses;
  for (const auto& l : listeners) addresses.push_back(std::string(prefix) + l->Address());
  return addresses;
}

// A kind `K` from its option record: the base is checked (and "listen" defaulted) first.
template <typename K, typename O>
Result<std::shared_ptr<K>> MakeKind(O option, bool lanGuarded) {
  auto base = Base::New(option.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<K>(std::make_shared<const Options<O>>(std::move(option)),
                             std::move(*base), lanGuarded);
}

}  // namespace tessik::listener::inbound
