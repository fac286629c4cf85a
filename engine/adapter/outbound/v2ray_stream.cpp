#include "adapter/outbound/v2ray_stream.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/convert/share_link.h"
#include "common/net/host_port.h"
#include "component/tls/settings.h"
#include "transport/gun/gun.h"
#include "transport/vmess/fingerprint.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace tessik::outbound {

namespace {

std::string HostPart(const std::string& addr) {
  auto split = net::SplitHostPort(addr);
  return split ? split->host : addr;
}

std::string PortPart(const std::string& addr) {
  auto split = net::SplitHostPort(addr);
  return split ? split->port : "";
}

}  // namespace

V2rayStream::V2rayStream()
    : tls_(std::make_unique<vmess::TLSConfig>()),
      h2Tls_(std::make_unique<vmess::TLSConfig>()),
      ws_(std::make_unique<vmess::WebsocketConfig>()),
      h2_(std::make_unique<vmess::H2Config>()),
      http_(std::make_unique<vmess::HTTPConfig>()) {}

V2rayStream::~V2rayStream() {
  (void)Close();
}

std::unique_ptr<gun::Client> NewGunClient(const GrpcOptions& options, std::string addr,
                                          std::string authority,
                                          std::shared_ptr<constant::Dialer> dialer,
                                          std::shared_ptr<const vmess::TLSConfig> tls) {
  gun::Config config;
  config.ServiceName = options.GrpcServiceName;
  config.UserAgent = options.GrpcUserAgent;
  config.Host = std::move(authority);
  config.PingInterval = static_cast<int>(options.PingInterval);
  // The network and address the HTTP/2 layer asks for are its own idea of the server; the
  // adapter's dialer and address decide.
  httpclient::DialFunc dial = [dialer = std::move(dialer), addr](
                                  context::ContextPtr ctx, std::string,
                                  std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    auto c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
    if (!c) co_return Fail(Error::Wrap(c.error(), addr + " connect error"));
    co_return std::move(*c);
  };
  auto maker = [dial = std::move(dial), tls = std::move(tls), config = std::move(config)] {
    return gun::Transport::New(dial, tls, config);
  };
  return std::make_unique<gun::Client>(std::move(maker), static_cast<int>(options.MaxConnections),
                                       static_cast<int>(options.MinStreams),
                                       static_cast<int>(options.MaxStreams));
}

std::optional<Error> RefuseGunReality(bool reality, const std::string& clientFingerprint,
                                      const std::string& addr) {
  if (!reality || vmess::detail::FindFingerprint(clientFingerprint)) return std::nullopt;
  return Error::Wrap(vmess::ErrRealityNeedsFingerprint(), addr + " connect error");
}

Result<std::unique_ptr<V2rayStream>> V2rayStream::New(V2rayStreamOption option, std::string addr,
                                                      std::shared_ptr<constant::Dialer> dialer,
                                                      std::shared_ptr<const RealityParams> reality,
                                                      std::shared_ptr<const ech::Config> ech) {
  std::unique_ptr<V2rayStream> s(new V2rayStream());
  s->option_ = std::move(option);
  s->addr_ = std::move(addr);
  s->dialer_ = std::move(dialer);
  s->reality_ = std::move(reality);
  const V2rayStreamOption& o = s->option_;
  const std::string host = HostPart(s->addr_);

  vmess::TLSConfig& t = *s->tls_;
  t.Host = o.ServerName.empty() ? host : o.ServerName;
  t.SkipCertVerify = o.TLSClient.SkipCertVerify;
  t.FingerPrint = o.TLSClient.Fingerprint;
  t.Certificate = o.TLSClient.Certificate;
  t.PrivateKey = o.TLSClient.PrivateKey;
  t.ClientFingerprint = o.TLSClient.ClientFingerprint;
  t.NextProtos = o.ALPN;
  t.ECH = ech;
  // REALITY takes the place of the plain TLS handshake on every network; without a client
  // fingerprint the TLS layer refuses the dial before a byte leaves.
  t.Reality = s->reality_;
  *s->h2Tls_ = t;
  s->h2Tls_->NextProtos = {"h2"};

  if (o.Network == "ws") {
    vmess::WebsocketConfig& ws = *s->ws_;
    ws.Host = host;
    ws.Port = PortPart(s->addr_);
    ws.Path = o.WSOpts.Path;
    ws.MaxEarlyData = o.WSOpts.MaxEarlyData;
    ws.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
    ws.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
    ws.ClientFingerprint = o.TLSClient.ClientFingerprint;
    ws.ECHConfig = ech;
    for (const auto& [key, value] : o.WSOpts.Headers) ws.Headers.Add(key, value);
    if (o.TLS) {
      ws.TLS = true;
      auto settings = NewProxyTlsSettings({.ServerName = host,
                                           .SkipCertVerify = o.TLSClient.SkipCertVerify,
                                           .Fingerprint = o.TLSClient.Fingerprint,
                                           .Certificate = o.TLSClient.Certificate,
                                           .PrivateKey = o.TLSClient.PrivateKey,
                                           .NextProtos = {"http/1.1"}});
      if (!settings) {
        // A bad pin or client key fails each connection, not the whole configuration.
        s->wsErr_ = settings.error();
      } else {
        if (!o.ServerName.empty()) {
          (*settings)->ServerName = o.ServerName;
        } else if (ws.Headers.Has("Host")) {
          (*settings)->ServerName = ws.Headers.Get("Host");
        }
        ws.TLSConfig = std::move(*settings);
      }
    } else if (o.RandomWsHost && !ws.Headers.Has("Host")) {
      ws.Headers.Set("Host", convert::RandHost());
      convert::SetUserAgent(ws.Headers);
    }
  } else if (o.Network == "h2") {
    s->h2_->Hosts =
        o.HTTP2Opts.Host.empty() ? std::vector<std::string>{kH2PlaceholderHost} : o.HTTP2Opts.Host;
    s->h2_->Path = o.HTTP2Opts.Path;
  } else if (o.Network == "http") {
    vmess::HTTPConfig& http = *s->http_;
    http.Host = host;
    http.Method = o.HTTPOpts.Method;
    http.Path = o.HTTPOpts.Path;
    http.Headers = o.HTTPOpts.Headers;
  } else if (o.Network == "grpc") {
    std::shared_ptr<const vmess::TLSConfig> tls;
    if (o.TLS) tls = std::make_shared<const vmess::TLSConfig>(*s->h2Tls_);
    std::string authority = o.ServerName.empty() ? s->addr_ : o.ServerName;
    s->gun_ = NewGunClient(o.GrpcOpts, s->addr_, std::move(authority), s->dialer_, std::move(tls));
  }
  return s;
}

Status V2rayStream::Close() {
  if (gun_) return gun_->Close();
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> V2rayStream::Dial(context::ContextPtr ctx) const {
  if (gun_) {
    auto refused =
        RefuseGunReality(reality_ && option_.TLS, option_.TLSClient.ClientFingerprint, addr_);
    if (refused) co_return Fail(std::move(*refused));
    co_return co_await gun_->Dial();
  }
  auto c = co_await dialer_->DialContext(std::move(ctx), "tcp", addr_);
  if (!c) co_return Fail(Error::Wrap(c.error(), addr_ + " connect error"));
  co_return std::move(*c);
}

Task<Result<std::unique_ptr<net::Conn>>> V2rayStream::TlsStep(context::ContextPtr ctx,
                                                              std::unique_ptr<net::Conn> c,
                                                              bool wantH2) const {
  if (!option_.TLS) co_return std::move(c);
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), wantH2 ? *h2Tls_ : *tls_);
}

Task<Result<std::unique_ptr<net::Conn>>> V2rayStream::Layer(context::ContextPtr ctx,
                                                            std::unique_ptr<net::Conn> c) const {
  const std::string& network = option_.Network;
  if (network == "grpc") co_return std::move(c);
  if (network == "ws") {
    if (wsErr_) {
      (void)c->Close();
      co_return Fail(*wsErr_);
    }
    co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), *ws_);
  }
  if (network == "h2") {
    auto secured = co_await TlsStep(ctx, std::move(c), true);
    if (!secured) co_return Fail(secured.error());
    co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*secured), *h2_);
  }
  auto secured = co_await TlsStep(ctx, std::move(c), false);
  if (!secured) co_return Fail(secured.error());
  if (network == "http") co_return vmess::StreamHTTPConn(std::move(*secured), *http_);
  co_return std::move(*secured);
}

}  // namespace tessik::outbound
