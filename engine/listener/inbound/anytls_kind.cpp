#include "listener/inbound/anytls_kind.h"

#include "listener/anytls/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

Status AnyTLS::Listen(TunnelPtr tunnel) {
  const AnyTLSOption& o = options();
  anytls::AnyTLSServer server;
  server.Enable = true;
  server.Listen = JoinAddresses(StartAddresses());
  server.Users = o.Users;
  server.Certificate = o.Certificate;
  server.PrivateKey = o.PrivateKey;
  server.ClientAuthType = o.ClientAuthType;
  server.ClientAuthCert = o.ClientAuthCert;
  server.EchKey = o.EchKey;
  server.PaddingScheme = o.PaddingScheme;
  auto l = anytls::Listener::New(server, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("AnyTLS[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  return MakeKind<AnyTLS>(std::move(option), true);
}

}  // namespace tessik::listener::inbound
