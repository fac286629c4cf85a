#pragma once
// `Vless`: reaches a VLESS server over one of the V2Ray stream networks and carries streams
// and datagrams (XUDP by default, or packet-addr).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/stream_adapter.h"
#include "adapter/outbound/v2ray_options.h"
#include "adapter/outbound/v2ray_stream.h"
#include "common/utils/value.h"

namespace tessik::vless {
class Client;
namespace encryption {
class ClientInstance;
}
}  // namespace tessik::vless

namespace tessik::xhttp {
class Client;
}

namespace tessik::outbound {

// "reuse-settings" of "xhttp-opts": connection reuse ranges and the HTTP keep-alive (seconds).
struct XHTTPReuseSettings {
  std::string MaxConcurrency{};
  std::string MaxConnections{};
  std::string CMaxReuseTimes{};
  std::string HMaxRequestTimes{};
  std::string HMaxReusableSecs{};
  int HKeepAlivePeriod = 0;

  static constexpr auto Fields() {
    using S = XHTTPReuseSettings;
    return structure::Fields(
        structure::Field<&S::MaxConcurrency>("max-concurrency,omitempty"),
        structure::Field<&S::MaxConnections>("max-connections,omitempty"),
        structure::Field<&S::CMaxReuseTimes>("c-max-reuse-times,omitempty"),
        structure::Field<&S::HMaxRequestTimes>("h-max-request-times,omitempty"),
        structure::Field<&S::HMaxReusableSecs>("h-max-reusable-secs,omitempty"),
        structure::Field<&S::HKeepAlivePeriod>("h-keep-alive-period,omitempty"));
  }
};

using XHTTPHeaders = std::map<std::string, std::string>;

// The XHTTP keys shared by "xhttp-opts" and its "download-settings" (optional there):
// X(field, key, type).
#define TESSIK_XHTTP_KEYS(X)                                   \
  X(Path, "path", std::string)                                 \
  X(Host, "host", std::string)                                 \
  X(Headers, "headers", XHTTPHeaders)                          \
  X(NoGRPCHeader, "no-grpc-header", bool)                      \
  X(XPaddingBytes, "x-padding-bytes", std::string)             \
  X(XPaddingObfsMode, "x-padding-obfs-mode", bool)             \
  X(XPaddingKey, "x-padding-key", std::string)                 \
  X(XPaddingHeader, "x-padding-header", std::string)           \
  X(XPaddingPlacement, "x-padding-placement", std::string)     \
  X(XPaddingMethod, "x-padding-method", std::string)           \
  X(UplinkHTTPMethod, "uplink-http-method", std::string)       \
  X(SessionPlacement, "session-placement", std::string)        \
  X(SessionKey, "session-key", std::string)                    \
  X(SeqPlacement, "seq-placement", std::string)                \
  X(SeqKey, "seq-key", std::string)                            \
  X(UplinkDataPlacement, "uplink-data-placement", std::string) \
  X(UplinkDataKey, "uplink-data-key", std::string)             \
  X(UplinkChunkSize, "uplink-chunk-size", std::string)         \
  X(ScMaxEachPostBytes, "sc-max-each-post-bytes", std::string) \
  X(ScMinPostsIntervalMs, "sc-min-posts-interval-ms", std::string)

#define TESSIK_XHTTP_PLAIN(f, k, T) T f{};
#define TESSIK_XHTTP_MAYBE(f, k, T) std::optional<T> f{};
#define TESSIK_XHTTP_FIELD(f, k, T) structure::Field<&S::f>(k ",omitempty"),

// "download-settings": overrides for the download request of stream-up and packet-up.
struct XHTTPDownloadSettings {
  TESSIK_XHTTP_KEYS(TESSIK_XHTTP_MAYBE)
  std::optional<XHTTPReuseSettings> ReuseSettings{};
  std::optional<std::string> Server{};
  std::optional<int> Port{};
  std::optional<bool> TLS{};
  std::optional<std::vector<std::string>> ALPN{};
  std::optional<ECHOptions> ECHOpts{};
  std::optional<RealityOptions> RealityOpts{};
  std::optional<bool> SkipCertVerify{};
  std::optional<std::string> Fingerprint{};
  std::optional<std::string> Certificate{};
  std::optional<std::string> PrivateKey{};
  std::optional<std::string> ServerName{};
  std::optional<std::string> ClientFingerprint{};

  static constexpr auto Fields() {
    using S = XHTTPDownloadSettings;
    return structure::Fields(
        TESSIK_XHTTP_KEYS(TESSIK_XHTTP_FIELD)
            structure::Field<&S::ReuseSettings>("reuse-settings,omitempty"),
        structure::Field<&S::Server>("server,omitempty"),
        structure::Field<&S::Port>("port,omitempty"), structure::Field<&S::TLS>("tls,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::RealityOpts>("reality-opts,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ServerName>("servername,omitempty"),
        structure::Field<&S::ClientFingerprint>("client-fingerprint,omitempty"));
  }
};

// "xhttp-opts".
struct XHTTPOptions {
  std::string Mode{};
  TESSIK_XHTTP_KEYS(TESSIK_XHTTP_PLAIN)
  std::optional<XHTTPReuseSettings> ReuseSettings{};
  std::optional<XHTTPDownloadSettings> DownloadSettings{};

  static constexpr auto Fields() {
    using S = XHTTPOptions;
    return structure::Fields(structure::Field<&S::Mode>("mode,omitempty"),
                             TESSIK_XHTTP_KEYS(TESSIK_XHTTP_FIELD)
                                 structure::Field<&S::ReuseSettings>("reuse-settings,omitempty"),
                             structure::Field<&S::DownloadSettings>("download-settings,omitempty"));
  }
};

struct VlessOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UUID{};
  std::string Flow{};
  bool TLS = false;
  std::vector<std::string> ALPN{};
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding{};
  std::string Encryption{};
  std::string Network{};
  ECHOptions ECHOpts{};
  RealityOptions RealityOpts{};
  HTTPOptions HTTPOpts{};
  HTTP2Options HTTP2Opts{};
  GrpcOptions GrpcOpts{};
  WSOptions WSOpts{};
  XHTTPOptions XHTTPOpts{};
  std::string ServerName{};
  TLSClientOptions TLSClient{};

  static constexpr auto Fields() {
    using S = VlessOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UUID>("uuid"), structure::Field<&S::Flow>("flow,omitempty"),
        structure::Field<&S::TLS>("tls,omitempty"), structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::PacketAddr>("packet-addr,omitempty"),
        structure::Field<&S::XUDP>("xudp,omitempty"),
        structure::Field<&S::PacketEncoding>("packet-encoding,omitempty"),
        structure::Field<&S::Encryption>("encryption,omitempty"),
        structure::Field<&S::Network>("network,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::RealityOpts>("reality-opts,omitempty"),
        structure::Field<&S::HTTPOpts>("http-opts,omitempty"),
        structure::Field<&S::HTTP2Opts>("h2-opts,omitempty"),
        structure::Field<&S::GrpcOpts>("grpc-opts,omitempty"),
        structure::Field<&S::WSOpts>("ws-opts,omitempty"),
        structure::Field<&S::XHTTPOpts>("xhttp-opts,omitempty"),
        structure::Field<&S::ServerName>("servername,omitempty"),
        structure::Embed<&S::TLSClient>("TLSClientOptions"));
  }
};

class Vless final : public StreamAdapter<VlessOption> {
 public:
  // Made by NewVless.
  Vless(const BaseParams& params, VlessOption option);
  ~Vless() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata) override;
  Status Close() override;

  const V2rayStream& Stream() const { return *stream_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
  Task<Result<std::unique_ptr<net::Conn>>> DialStream(context::ContextPtr ctx,
                                                      MetadataPtr metadata);

  std::shared_ptr<const vless::Client> client_;
  // The "encryption" layer beneath VLESS; none for "none".
  std::shared_ptr<vless::encryption::ClientInstance> encryption_;
  std::unique_ptr<V2rayStream> stream_;
  // The "xhttp" network's client; none for the other networks.
  std::shared_ptr<xhttp::Client> xhttp_;
};

// Fails for a flow other than Vision ("unsupported xtls flow type: <flow>"), a bad
// "encryption" ("invaild vless encryption value: ..."), a bad "xhttp-opts" (an unknown mode:
// "xhttp mode <mode> is not implemented yet"), a bad user ID or option block.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace tessik::outbound
