#include "listener/inbound/proxy_kinds.h"

#include "listener/stream/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

namespace {

// Starts a server of type L on each address, with the SOCKS UDP relay beside it when `relays`
// is given.
template <typename L, typename O>
Status ListenEach(const O& options, std::vector<std::string> addresses, const TunnelPtr& tunnel,
                  const tessik::inbound::Additions& additions, std::vector<std::unique_ptr<L>>& tcp,
                  std::vector<std::unique_ptr<socks::UDPListener>>* relays) {
  for (const auto& address : addresses) {
    auto settings = options.TLS.Server(address, GetAuthStore(options.Users));
    auto l = L::NewWithConfig(settings, tunnel, additions);
    if (!l) return Fail(l.error());
    tcp.push_back(std::move(*l));
    if (relays) {
      auto u = socks::UDPListener::NewUDP(address, tunnel, additions);
      if (!u) return Fail(u.error());
      relays->push_back(std::move(*u));
    }
  }
  return {};
}

}  // namespace

Status HTTP::Listen(TunnelPtr tunnel) {
  if (auto st = ListenEach(options(), StartAddresses(), tunnel, base_.Additions(), l_, nullptr);
      !st) {
    return st;
  }
  log::Infoln("HTTP[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status HTTP::Close() {
  std::vector<Error> errors;
  stream::CloseAll(l_, "tcp", errors);
  return stream::JoinErrors(errors);
}

std::string HTTP::Address() const {
  return JoinAddresses(ListenerAddresses(l_));
}

Status Socks::Listen(TunnelPtr tunnel) {
  auto* relays = options().UDP ? &sul_ : nullptr;
  if (auto st = ListenEach(options(), StartAddresses(), tunnel, base_.Additions(), stl_, relays);
      !st) {
    return st;
  }
  log::Infoln("SOCKS[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Socks::Close() {
  return stream::ClosePair(stl_, sul_);
}

std::string Socks::Address() const {
  return JoinAddresses(ListenerAddresses(stl_));
}

Status Mixed::Listen(TunnelPtr tunnel) {
  auto* relays = options().UDP ? &lUDP_ : nullptr;
  if (auto st = ListenEach(options(), StartAddresses(), tunnel, base_.Additions(), l_, relays);
      !st) {
    return st;
  }
  log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Mixed::Close() {
  return stream::ClosePair(l_, lUDP_);
}

std::string Mixed::Address() const {
  return JoinAddresses(ListenerAddresses(l_));
}

Result<std::shared_ptr<HTTP>> NewHTTP(HTTPOption option) {
  return MakeKind<HTTP>(std::move(option), true);
}
Result<std::shared_ptr<Socks>> NewSocks(SocksOption option) {
  return MakeKind<Socks>(std::move(option), true);
}
Result<std::shared_ptr<Mixed>> NewMixed(MixedOption option) {
  return MakeKind<Mixed>(std::move(option), true);
}

}  // namespace tessik::listener::inbound
