#include "listener/inbound/forward_kinds.h"

#include "listener/stream/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

Status Tunnel::Listen(TunnelPtr tunnel) {
  for (const auto& address : StartAddresses()) {
    for (const auto& network : options().Network) {
      if (network == "tcp") {
        auto l = tunnel::Listener::New(address, options().Target, options().Base.SpecialProxy,
                                       tunnel, base_.Additions());
        if (!l) return Fail(l.error());
        ttl_.push_back(std::move(*l));
      } else if (network == "udp") {
        auto l = tunnel::PacketConn::NewUDP(address, options().Target, options().Base.SpecialProxy,
                                            tunnel, base_.Additions());
        if (!l) return Fail(l.error());
        tul_.push_back(std::move(*l));
      } else {
        log::Warnln("unknown network type: {}, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[{}]({})proxy listening at: {}", Name(), options().Target, Address());
  return {};
}

Status Tunnel::Close() {
  return stream::ClosePair(ttl_, tul_);
}

std::string Tunnel::Address() const {
  auto addresses = ListenerAddresses(ttl_, "tcp://");
  auto udp = ListenerAddresses(tul_, "udp://");
  addresses.insert(addresses.end(), udp.begin(), udp.end());
  return JoinAddresses(addresses);
}

Status Redir::Listen(TunnelPtr tunnel) {
  for (const auto& address : StartAddresses()) {
    auto l = redir::Listener::New(address, tunnel, base_.Additions());
    if (!l) return Fail(l.error());
    l_.push_back(std::move(*l));
  }
  log::Infoln("Redir[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Redir::Close() {
  std::vector<Error> errors;
  stream::CloseAll(l_, "redir", errors);
  return stream::JoinErrors(errors);
}

std::string Redir::Address() const {
  return JoinAddresses(ListenerAddresses(l_));
}

Status TProxy::Listen(TunnelPtr tunnel) {
  for (const auto& address : StartAddresses()) {
    auto l = tproxy::Listener::New(address, tunnel, base_.Additions());
    if (!l) return Fail(l.error());
    lTCP_.push_back(std::move(*l));
    if (options().UDP) {
      auto u = tproxy::UDPListener::NewUDP(address, tunnel, base_.Additions());
      if (!u) return Fail(u.error());
      lUDP_.push_back(std::move(*u));
    }
  }
  log::Infoln("TProxy[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status TProxy::Close() {
  return stream::ClosePair(lTCP_, lUDP_);
}

std::string TProxy::Address() const {
  return JoinAddresses(ListenerAddresses(lTCP_));
}

Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option) {
  return MakeKind<Tunnel>(std::move(option), true);
}
Result<std::shared_ptr<Redir>> NewRedir(RedirOption option) {
  return MakeKind<Redir>(std::move(option), false);
}
Result<std::shared_ptr<TProxy>> NewTProxy(TProxyOption option) {
  return MakeKind<TProxy>(std::move(option), false);
}

}  // namespace tessik::listener::inbound
