#include "listener/inbound/vless_kind.h"

#include "listener/sing_vless/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

Status Vless::Listen(TunnelPtr tunnel) {
  const VlessOption& o = options();
  config::VlessServer vs;
  vs.Enable = true;
  vs.Listen = JoinAddresses(StartAddresses());
  for (const auto& u : o.Users) vs.Users.push_back({u.Username, u.UUID, u.Flow});
  vs.Decryption = o.Decryption;
  vs.WsPath = o.WsPath;
  vs.XHTTPConfig = {o.XHTTP.Path,
                    o.XHTTP.Host,
                    o.XHTTP.Mode,
                    o.XHTTP.XPaddingBytes,
                    o.XHTTP.XPaddingObfsMode,
                    o.XHTTP.XPaddingKey,
                    o.XHTTP.XPaddingHeader,
                    o.XHTTP.XPaddingPlacement,
                    o.XHTTP.XPaddingMethod,
                    o.XHTTP.UplinkHTTPMethod,
                    o.XHTTP.SessionPlacement,
                    o.XHTTP.SessionKey,
                    o.XHTTP.SeqPlacement,
                    o.XHTTP.SeqKey,
                    o.XHTTP.UplinkDataPlacement,
                    o.XHTTP.UplinkDataKey,
                    o.XHTTP.UplinkChunkSize,
                    o.XHTTP.NoSSEHeader,
                    o.XHTTP.ScStreamUpServerSecs,
                    o.XHTTP.ScMaxBufferedPosts,
                    o.XHTTP.ScMaxEachPostBytes};
  vs.GrpcServiceName = o.GrpcServiceName;
  vs.Certificate = o.TLS.Certificate;
  vs.PrivateKey = o.TLS.PrivateKey;
  vs.ClientAuthType = o.TLS.ClientAuthType;
  vs.ClientAuthCert = o.TLS.ClientAuthCert;
  vs.EchKey = o.TLS.EchKey;
  if (o.TLS.RealityConfig) vs.RealityConfig = *o.TLS.RealityConfig;
  vs.MuxOption = o.MuxOption.Build();
  auto l = sing_vless::Listener::New(vs, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Vless[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  return MakeKind<Vless>(std::move(option), true);
}

}  // namespace tessik::listener::inbound
