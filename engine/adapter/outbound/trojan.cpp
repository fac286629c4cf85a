#include "adapter/outbound/trojan.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "adapter/outbound/v2ray_stream.h"
#include "transport/gun/gun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace tessik::outbound {

namespace {

constexpr uint16_t kTls12 = 0x0303;

}  // namespace

Trojan::Trojan(const BaseParams& params, TrojanOption option)
    : StreamAdapter(params, std::move(option)),
      hexPassword_(trojan::Key(option_.Password)),
      tlsConfig_(std::make_unique<vmess::TLSConfig>()),
      wsConfig_(std::make_unique<vmess::WebsocketConfig>()) {}

Trojan::~Trojan() {
  (void)Close();
}

Status Trojan::Close() {
  if (gun_) return gun_->Close();
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> Trojan::StreamConnContext(context::ContextPtr ctx,
                                                                   std::unique_ptr<net::Conn> c,
                                                                   MetadataPtr metadata) {
  if (option_.Network == "grpc") {
    // The gRPC stream already runs inside its connection's TLS.
  } else if (option_.Network == "ws") {
    auto upgraded = co_await vmess::StreamWebsocketConn(ctx, std::move(c), *wsConfig_);
    if (!upgraded) co_return Fail(upgraded.error());
    c = std::move(*upgraded);
  } else {
    auto secured = co_await vmess::StreamTLSConn(ctx, std::move(c), *tlsConfig_);
    if (!secured) co_return Fail(secured.error());
    c = std::move(*secured);
  }

  // The Trojan header and everything after it travel as a Shadowsocks stream inside TLS.
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));

  const uint8_t command =
      metadata->NetWork == constant::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  socks5::Addr address(serializesSocksAddr(*metadata));
  auto header = [this, &c, command, &address]() -> Task<Status> {
    co_return co_await trojan::WriteHeader(*c, hexPassword_, command, address);
  };
  if (auto st = co_await RunHandshake(std::move(ctx), *c, "trojan request", header()); !st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  co_return std::move(c);
}

Task<Result<std::unique_ptr<net::Conn>>> Trojan::dialThrough(context::ContextPtr ctx,
                                                             MetadataPtr metadata) {
  Result<std::unique_ptr<net::Conn>> c = Fail(constant::ErrNotSupport());
  if (gun_) {
    auto refused =
        RefuseGunReality(realityConfig_ != nullptr, option_.TLSClient.ClientFingerprint, Addr());
    if (refused) co_return Fail(std::move(*refused));
    c = co_await gun_->Dial();
    if (!c) c = Fail(Error::Wrap(c.error(), Addr() + " connect error"));
  } else {
    c = co_await DialServer(ctx);
  }
  if (!c) co_return Fail(c.error());
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(metadata));
  if (!stream) co_return Fail(Error::Wrap(stream.error(), Addr() + " connect error"));
  co_return std::move(*stream);
}

Task<Result<std::unique_ptr<constant::Conn>>> Trojan::DialContext(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  auto stream = co_await dialThrough(std::move(ctx), std::move(metadata));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Trojan::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  // The header's command follows the metadata; a direct call for datagrams always means UDP.
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto stream = co_await dialThrough(std::move(ctx), std::move(udp));
  if (!stream) co_return Fail(stream.error());
  co_return newPacketConn(std::make_unique<trojan::PacketConn>(std::move(*stream)), *this);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& input) {
  TrojanOption option = input;
  if (option.SNI.empty()) option.SNI = option.Server;
  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Trojan, option.UDP);
  auto t = std::make_shared<Trojan>(params, option);

  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  t->realityConfig_ = std::move(*reality);
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  t->echConfig_ = std::move(*ech);

  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail("empty password");
    if (option.SSOpts.Method.empty()) t->option_.SSOpts.Method = "AES-128-GCM";
    auto cipher =
        shadowsocks::core::PickCipher(t->option_.SSOpts.Method, {}, t->option_.SSOpts.Password);
    if (!cipher) return Fail(cipher.error());
    t->ssCipher_ = std::move(*cipher);
  }

  vmess::TLSConfig& tlsConfig = *t->tlsConfig_;
  tlsConfig.Host = option.SNI;
  tlsConfig.SkipCertVerify = option.TLSClient.SkipCertVerify;
  tlsConfig.FingerPrint = option.TLSClient.Fingerprint;
  tlsConfig.Certificate = option.TLSClient.Certificate;
  tlsConfig.PrivateKey = option.TLSClient.PrivateKey;
  tlsConfig.ClientFingerprint = option.TLSClient.ClientFingerprint;
  tlsConfig.NextProtos =
      option.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : option.ALPN;
  tlsConfig.ECH = t->echConfig_;
  // REALITY needs a browser-like hello; without a client fingerprint the TLS layer refuses the
  // dial before sending anything rather than sending a plain hello that gives the server away.
  tlsConfig.Reality = t->realityConfig_;

  if (option.Network == "grpc") {
    auto tls = std::make_shared<vmess::TLSConfig>(tlsConfig);
    tls->NextProtos = {"h2"};
    t->gun_ = NewGunClient(option.GrpcOpts, addr, option.SNI, t->Dialer(), std::move(tls));
  }
  if (option.Network == "ws") {
    vmess::WebsocketConfig& ws = *t->wsConfig_;
    ws.Host = option.SNI;
    ws.Port = std::to_string(option.Port);
    ws.Path = option.WSOpts.Path;
    ws.MaxEarlyData = option.WSOpts.MaxEarlyData;
    ws.EarlyDataHeaderName = option.WSOpts.EarlyDataHeaderName;
    ws.V2rayHttpUpgrade = option.WSOpts.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = option.WSOpts.V2rayHttpUpgradeFastOpen;
    ws.ClientFingerprint = option.TLSClient.ClientFingerprint;
    ws.ECHConfig = t->echConfig_;
    for (const auto& [key, value] : option.WSOpts.Headers) ws.Headers.Add(key, value);
    ws.TLS = true;
    auto completed = NewProxyTlsSettings(
        {.ServerName = option.SNI,
         .SkipCertVerify = option.TLSClient.SkipCertVerify,
         .Fingerprint = option.TLSClient.Fingerprint,
         .Certificate = option.TLSClient.Certificate,
         .PrivateKey = option.TLSClient.PrivateKey,
         .NextProtos = option.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : option.ALPN,
         .MinVersion = kTls12});
    if (!completed) return Fail(completed.error());
    ws.TLSConfig = std::move(*completed);
  }
  return t;
}

}  // namespace tessik::outbound
