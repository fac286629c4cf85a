#include "listener/inbound/server_kinds.h"

#include "listener/shadowsocks/server.h"
#include "listener/sing_hysteria2/server.h"
#include "listener/sing_vmess/server.h"
#include "listener/trojan/server.h"
#include "listener/tuic/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS t;
  t.Enable = Enable;
  t.Version = Version;
  t.Password = Password;
  if (Users) {
    t.Users.emplace();
    for (const auto& u : *Users) t.Users->push_back({u.Name, u.Password});
  }
  t.Handshake = {Handshake.Dest, Handshake.Proxy};
  for (const auto& [name, h] : HandshakeForServerName) {
    t.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  }
  t.StrictMode = StrictMode;
  t.WildcardSNI = WildcardSNI;
  return t;
}

Status ShadowSocks::Listen(TunnelPtr tunnel) {
  const ShadowSocksOption& o = options();
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = JoinAddresses(StartAddresses());
  ss.Password = o.Password;
  ss.Cipher = o.Cipher;
  ss.Udp = o.UDP;
  ss.MuxOption = o.MuxOption.Build();
  ss.ShadowTLS = o.ShadowTLS.Build();
  ss.KcpTun = o.KcpTun;
  auto l = sing_shadowsocks::New(ss, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("ShadowSocks[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  return MakeKind<ShadowSocks>(std::move(option), true);
}

Status Vmess::Listen(TunnelPtr tunnel) {
  const VmessOption& o = options();
  config::VmessServer vs;
  vs.Enable = true;
  vs.Listen = JoinAddresses(StartAddresses());
  for (const auto& u : o.Users) vs.Users.push_back({u.Username, u.UUID, u.AlterID});
  vs.WsPath = o.WsPath;
  vs.GrpcServiceName = o.GrpcServiceName;
  vs.Certificate = o.TLS.Certificate;
  vs.PrivateKey = o.TLS.PrivateKey;
  vs.ClientAuthType = o.TLS.ClientAuthType;
  vs.ClientAuthCert = o.TLS.ClientAuthCert;
  vs.EchKey = o.TLS.EchKey;
  if (o.TLS.RealityConfig) vs.RealityConfig = *o.TLS.RealityConfig;
  vs.MuxOption = o.MuxOption.Build();
  auto l = sing_vmess::Listener::New(vs, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Vmess[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  return MakeKind<Vmess>(std::move(option), true);
}

Status Trojan::Listen(TunnelPtr tunnel) {
  const TrojanOption& o = options();
  config::TrojanServer ts;
  ts.Enable = true;
  ts.Listen = JoinAddresses(StartAddresses());
  for (const auto& u : o.Users) ts.Users.push_back({u.Username, u.Password});
  ts.WsPath = o.WsPath;
  ts.GrpcServiceName = o.GrpcServiceName;
  ts.Certificate = o.TLS.Certificate;
  ts.PrivateKey = o.TLS.PrivateKey;
  ts.ClientAuthType = o.TLS.ClientAuthType;
  ts.ClientAuthCert = o.TLS.ClientAuthCert;
  ts.EchKey = o.TLS.EchKey;
  if (o.TLS.RealityConfig) ts.RealityConfig = *o.TLS.RealityConfig;
  ts.MuxOption = o.MuxOption.Build();
  ts.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  auto l = trojan::Listener::New(ts, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Trojan[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  return MakeKind<Trojan>(std::move(option), true);
}

Status Tuic::Listen(TunnelPtr tunnel) {
  const TuicOption& o = options();
  config::TuicServer ts;
  ts.Enable = true;
  ts.Listen = JoinAddresses(StartAddresses());
  ts.Token = o.Token;
  ts.Users = o.Users;
  ts.Certificate = o.Certificate;
  ts.PrivateKey = o.PrivateKey;
  ts.CongestionController = o.CongestionController;
  ts.MaxIdleTime = o.MaxIdleTime;
  ts.AuthenticationTimeout = o.AuthenticationTimeout;
  ts.ALPN = o.ALPN;
  ts.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  ts.CWND = o.CWND;
  auto l = tuic::Listener::New(ts, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Tuic[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
  return MakeKind<Tuic>(std::move(option), true);
}

Status Hysteria2::Listen(TunnelPtr tunnel) {
  const Hysteria2Option& o = options();
  config::Hysteria2Server hs;
  hs.Enable = true;
  hs.Listen = JoinAddresses(StartAddresses());
  hs.Users = o.Users;
  hs.Obfs = o.Obfs;
  hs.ObfsPassword = o.ObfsPassword;
  hs.Certificate = o.Certificate;
  hs.PrivateKey = o.PrivateKey;
  hs.ClientAuthType = o.ClientAuthType;
  hs.ClientAuthCert = o.ClientAuthCert;
  hs.EchKey = o.EchKey;
  hs.MaxIdleTime = o.MaxIdleTime;
  hs.ALPN = o.ALPN;
  hs.Up = o.Up;
  hs.Down = o.Down;
  hs.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  hs.Masquerade = o.Masquerade;
  hs.CWND = o.CWND;
  hs.BBRProfile = o.BBRProfile;
  hs.UdpMTU = o.UdpMTU;
  hs.MuxOption = o.MuxOpt.Build();
  hs.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  hs.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  hs.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  hs.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  auto l = sing_hysteria2::Listener::New(hs, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Hysteria2[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
  return MakeKind<Hysteria2>(std::move(option), true);
}

namespace {

template <typename O>
Result<std::shared_ptr<constant::InboundListener>> DecodePending(std::string_view kind,
                                                                 const utils::Value& mapping,
                                                                 const structure::Decoder& decoder,
                                                                 O option) {
  if (auto st = decoder.Decode(mapping, &option); !st) return Fail(st.error());
  auto base = Base::New(option.Base);
  if (!base) return Fail(base.error());
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Pending<O>>(
      std::make_shared<const Options<O>>(std::move(option)), std::move(*base), std::string(kind)));
}

}  // namespace

std::optional<Result<std::shared_ptr<constant::InboundListener>>> NewPending(
    std::string_view kind, const utils::Value& mapping, const structure::Decoder& decoder) {
  for (std::string_view pending : {"vmess", "trojan"}) {
    if (kind == pending) return DecodePending(kind, mapping, decoder, PendingOption{});
  }
  return std::nullopt;
}

}  // namespace tessik::listener::inbound
