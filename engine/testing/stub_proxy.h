#pragma once
// A proxy whose health the test sets: per test URL an alive flag and a last delay, a kind, and
// what a dial answers. Its URL test records the call and answers the delay it was given (or
// fails when the URL is marked dead). For group and health-check tests that need exact
// histories without a network.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/runtime.h"
#include "constant/adapters.h"

namespace tessik::testing {

class StubProxy final : public constant::Proxy, public std::enable_shared_from_this<StubProxy> {
 public:
  explicit StubProxy(std::string name, constant::AdapterType type = constant::AdapterType::Http)
      : name_(std::move(name)), type_(type) {}

  // Alive with `delay` ms for `url`.
  void SetDelay(const std::string& url, uint16_t delay) {
    std::lock_guard lock(mu_);
    states_[url] = {true, delay};
  }
  void SetDead(const std::string& url) {
    std::lock_guard lock(mu_);
    states_[url] = {false, 0};
  }
  // What DialContext fails with; empty: "stub dial" (never succeeds: no connection exists).
  void SetDialError(std::string text) {
    std::lock_guard lock(mu_);
    dialError_ = std::move(text);
  }
  void SetUDP(bool udp) { udp_ = udp; }
  // Called by URLTest before it answers (to hold tests in flight); may be empty.
  std::function<Task<void>()> onTest;
  std::atomic<int> tests{0};
  std::atomic<int> dials{0};

  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    ++dials;
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = dialError_.empty() ? "stub dial" : dialError_;
    }
    co_return Fail(text);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail("stub listen");
  }
  Result<std::string> MarshalJSON() const override {
    return std::string("{\"name\":\"") + name_ + "\"}";
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::string(url));
    return it == states_.end() || it->second.alive;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::string(url));
    if (it == states_.end() || !it->second.alive || it->second.delay == 0) return 65535;
    return it->second.delay;
  }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string url,
                                 utils::IntRanges<uint16_t>) override {
    ++tests;
    if (onTest) co_await onTest();
    std::lock_guard lock(mu_);
    auto it = states_.find(url);
    if (it != states_.end() && !it->second.alive) co_return Fail("stub test failed");
    co_return it == states_.end() ? uint16_t{1} : it->second.delay;
  }

 private:
  struct State {
    bool alive = true;
    uint16_t delay = 0;
  };
  const std::string name_;
  const constant::AdapterType type_;
  std::atomic<bool> udp_{true};
  mutable std::mutex mu_;  // guards states_ and dialError_
  std::map<std::string, State> states_;
  std::string dialError_;
};

}  // namespace tessik::testing
