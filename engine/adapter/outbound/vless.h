#pragma once
// `Vless`: reaches a VLESS server over one of the V2Ray stream networks and carries streams
// and datagrams (XUDP by default, or packet-addr).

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

namespace tessik::outbound {

// "xhttp-opts": read only as far as needed to name the mode a connection would run.
struct XHTTPOptions {
  std::string Mode{};
  std::optional<utils::Value> DownloadSettings{};

  static constexpr auto Fields() {
    using S = XHTTPOptions;
    return structure::Fields(structure::Field<&S::Mode>("mode,omitempty"),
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
};

// Fails for a flow other than Vision ("unsupported xtls flow type: <flow>"), a bad
// "encryption" ("invaild vless encryption value: ..."), the "xhttp" network ("xhttp
// mode <mode> is not implemented yet"), a bad user ID or option block.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace tessik::outbound
