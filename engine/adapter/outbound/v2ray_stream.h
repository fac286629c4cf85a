#pragma once
// The stream networks the VMess and VLESS adapters carry their protocol over ("tcp", "ws",
// "h2", "http", "grpc"), and the gRPC client the Trojan adapter shares: the keys of the
// adapter's option record that choose them, what each dial stacks on the raw connection, and
// the gRPC pool made once per adapter.
//
// Threads: a `V2rayStream` is made by the adapter's constructor and only read afterwards, by
// dials on any worker; the gRPC client guards its own pool.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/reality.h"
#include "adapter/outbound/v2ray_options.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace tessik::ech {
struct Config;
}
namespace tessik::gun {
class Client;
}
namespace tessik::vmess {
struct TLSConfig;
struct WebsocketConfig;
struct H2Config;
struct HTTPConfig;
}  // namespace tessik::vmess

namespace tessik::outbound {

// "http-opts": the HTTP/1.1 disguise.
struct HTTPOptions {
  std::string Method{};
  std::vector<std::string> Path{};
  std::map<std::string, std::vector<std::string>> Headers{};

  static constexpr auto Fields() {
    using S = HTTPOptions;
    return structure::Fields(structure::Field<&S::Method>("method,omitempty"),
                             structure::Field<&S::Path>("path,omitempty"),
                             structure::Field<&S::Headers>("headers,omitempty"));
  }
};

// "h2-opts": the HTTP/2 stream.
struct HTTP2Options {
  std::vector<std::string> Host{};
  std::string Path{};

  static constexpr auto Fields() {
    using S = HTTP2Options;
    return structure::Fields(structure::Field<&S::Host>("host,omitempty"),
                             structure::Field<&S::Path>("path,omitempty"));
  }
};

// The host every "h2" request names when "h2-opts" lists none (a documentation-only domain).
inline constexpr char kH2PlaceholderHost[] = "www.example.com";

// The stream keys of an adapter's option record.
struct V2rayStreamOption {
  std::string Network{};  // compared exactly: "ws", "h2", "http", "grpc"; anything else TCP
  bool TLS = false;
  std::string ServerName{};
  std::vector<std::string> ALPN{};
  TLSClientOptions TLSClient{};
  WSOptions WSOpts{};
  HTTPOptions HTTPOpts{};
  HTTP2Options HTTP2Opts{};
  GrpcOptions GrpcOpts{};
  // The VLESS form of the WebSocket request: without TLS and a "Host" header, a drawn host
  // name and a browser User-Agent.
  bool RandomWsHost = false;
};

// The stream keys of a VMess or VLESS option record (they share the names).
template <typename Option>
V2rayStreamOption StreamOptionOf(const Option& o) {
  return {.Network = o.Network,
          .TLS = o.TLS,
          .ServerName = o.ServerName,
          .ALPN = o.ALPN,
          .TLSClient = o.TLSClient,
          .WSOpts = o.WSOpts,
          .HTTPOpts = o.HTTPOpts,
          .HTTP2Opts = o.HTTP2Opts,
          .GrpcOpts = o.GrpcOpts};
}

class V2rayStream {
 public:
  // `addr` is the server address ("host:port"); `dialer` reaches it (the gRPC pool dials
  // through it for as long as the pool lives). Fails only for what cannot be made at all.
  static Result<std::unique_ptr<V2rayStream>> New(V2rayStreamOption option, std::string addr,
                                                  std::shared_ptr<constant::Dialer> dialer,
                                                  std::shared_ptr<const RealityParams> reality,
                                                  std::shared_ptr<const ech::Config> ech);
  ~V2rayStream();

  // The raw connection of the network: a new gRPC stream ("grpc"; the context does not
  // bound it) or a TCP connection to the server. Errors read "<address> connect error: ...".
  Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx) const;
  // The layers of the network on `c` (consumed: on failure it has been closed).
  Task<Result<std::unique_ptr<net::Conn>>> Layer(context::ContextPtr ctx,
                                                 std::unique_ptr<net::Conn> c) const;
  // The TLS step alone (`c` unchanged without "tls"); `wantH2` offers only "h2". For the XHTTP
  // transports, which make their own requests on top.
  Task<Result<std::unique_ptr<net::Conn>>> Secure(context::ContextPtr ctx,
                                                  std::unique_ptr<net::Conn> c, bool wantH2) const {
    return TlsStep(std::move(ctx), std::move(c), wantH2);
  }
  // Closes the gRPC client, if any; later dials open new connections.
  Status Close();

  const V2rayStreamOption& Option() const { return option_; }
  // What each layering hands to the transports; for the tests.
  const vmess::TLSConfig& TLSSettings() const { return *tls_; }
  const vmess::TLSConfig& H2TLSSettings() const { return *h2Tls_; }
  const vmess::WebsocketConfig& WebsocketSettings() const { return *ws_; }
  const vmess::H2Config& H2Settings() const { return *h2_; }
  const vmess::HTTPConfig& HTTPSettings() const { return *http_; }
  const gun::Client* GunClient() const { return gun_.get(); }

 private:
  V2rayStream();
  Task<Result<std::unique_ptr<net::Conn>>> TlsStep(context::ContextPtr ctx,
                                                   std::unique_ptr<net::Conn> c, bool wantH2) const;

  V2rayStreamOption option_;
  std::string addr_;
  std::shared_ptr<constant::Dialer> dialer_;
  std::shared_ptr<const RealityParams> reality_;
  std::unique_ptr<vmess::TLSConfig> tls_;
  std::unique_ptr<vmess::TLSConfig> h2Tls_;
  std::unique_ptr<vmess::WebsocketConfig> ws_;
  std::optional<Error> wsErr_;  // the WebSocket TLS settings failed: every dial fails with it
  std::unique_ptr<vmess::H2Config> h2_;
  std::unique_ptr<vmess::HTTPConfig> http_;
  std::unique_ptr<gun::Client> gun_;
};

// The gRPC client of an adapter: streams over HTTP/2 connections to `addr` through `dialer`,
// TLS when `tls` is set. The request authority is `authority`.
std::unique_ptr<gun::Client> NewGunClient(const GrpcOptions& options, std::string addr,
                                          std::string authority,
                                          std::shared_ptr<constant::Dialer> dialer,
                                          std::shared_ptr<const vmess::TLSConfig> tls);

// A gRPC stream opens its connection later, in the background, where the TLS layer's refusal
// of a REALITY node without a usable client fingerprint would not reach the dial: the dial
// asks this first and fails at once with that refusal ("<addr> connect error: ...").
std::optional<Error> RefuseGunReality(bool reality, const std::string& clientFingerprint,
                                      const std::string& addr);

}  // namespace tessik::outbound
