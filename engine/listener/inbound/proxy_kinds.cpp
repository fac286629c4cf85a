#include "listener/inbound/proxy_kinds.h"

#include "listener/stream/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

Status HTTP::Listen(TunnelPtr tunnel) {
  for (const auto& address : StartAddresses()) {
    auto settings = options().TLS.Server(address, GetAuthStore(options().Users));
    auto l = http::Listener::NewWithConfig(settings, tunnel, base_.Additions());
    if (!l) return Fail(l.error());
    l_.push_back(std::move(*l));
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
  for (const auto& address : StartAddresses()) {
    auto settings = options().TLS.Server(address, GetAuthStore(options().Users));
    auto l = socks::Listener::NewWithConfig(settings, tunnel, base_.Additions());
    if (!l) return Fail(l.error());
    stl_.push_back(std::move(*l));
    if (options().UDP) {
      auto u = socks::UDPListener::NewUDP(address, tunnel, base_.Additions());
      if (!u) return Fail(u.error());
      sul_.push_back(std::move(*u));
    }
  }
  log::Infoln("SOCKS[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Socks::Close() {
  std::vector<Error> errors;
  stream::CloseAll(stl_, "tcp", errors);
  stream::CloseAll(sul_, "udp", errors);
  return stream::JoinErrors(errors);
}

std::string Socks::Address() const {
  return JoinAddresses(ListenerAddresses(stl_));
}

Status Mixed::Listen(TunnelPtr tunnel) {
  for (const auto& address : StartAddresses()) {
    auto settings = options().TLS.Server(address, GetAuthStore(options().Users));
    auto l = mixed::Listener::NewWithConfig(settings, tunnel, base_.Additions());
    if (!l) return Fail(l.error());
    l_.push_back(std::move(*l));
    if (options().UDP) {
      auto u = socks::UDPListener::NewUDP(address, tunnel, base_.Additions());
      if (!u) return Fail(u.error());
      lUDP_.push_back(std::move(*u));
    }
  }
  log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Mixed::Close() {
  std::vector<Error> errors;
  stream::CloseAll(l_, "tcp", errors);
  stream::CloseAll(lUDP_, "udp", errors);
  return stream::JoinErrors(errors);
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
