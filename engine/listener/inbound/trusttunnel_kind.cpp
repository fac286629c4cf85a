#include "listener/inbound/trusttunnel_kind.h"

#include "listener/trusttunnel/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

Status TrustTunnel::Listen(TunnelPtr tunnel) {
  const TrustTunnelOption& o = options();
  trusttunnel::TrustTunnelServer server;
  server.Enable = true;
  server.Listen = JoinAddresses(StartAddresses());
  // A later entry for the same user name replaces an earlier one.
  if (o.Users) {
    for (const auto& u : *o.Users) server.Users[u.Username] = u.Password;
  }
  server.Certificate = o.Certificate;
  server.PrivateKey = o.PrivateKey;
  server.ClientAuthType = o.ClientAuthType;
  server.ClientAuthCert = o.ClientAuthCert;
  server.EchKey = o.EchKey;
  server.Network = o.Network;
  server.CongestionController = o.CongestionController;
  server.CWND = o.CWND;
  server.BBRProfile = o.BBRProfile;
  auto l = trusttunnel::Listener::New(server, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("TrustTunnel[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option) {
  return MakeKind<TrustTunnel>(std::move(option), true);
}

}  // namespace tessik::listener::inbound
