#pragma once
// `Vmess`: reaches a VMess server over one of the V2Ray stream networks and carries streams
// and datagrams: plain VMess UDP (one destination per stream), packet-addr (each packet names
// its destination) or XUDP.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/stream_adapter.h"
#include "adapter/outbound/v2ray_options.h"
#include "adapter/outbound/v2ray_stream.h"

namespace tessik::vmess {
class Client;
}

namespace tessik::outbound {

struct VmessOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UUID{};
  int AlterID = 0;
  std::string Cipher{};
  bool UDP = false;
  std::string Network{};
  bool TLS = false;
  std::vector<std::string> ALPN{};
  std::string ServerName{};
  TLSClientOptions TLSClient{};
  ECHOptions ECHOpts{};
  RealityOptions RealityOpts{};
  HTTPOptions HTTPOpts{};
  HTTP2Options HTTP2Opts{};
  GrpcOptions GrpcOpts{};
  WSOptions WSOpts{};
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding{};
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;

  static constexpr auto Fields() {
    using S = VmessOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UUID>("uuid"), structure::Field<&S::AlterID>("alterId"),
        structure::Field<&S::Cipher>("cipher"), structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::Network>("network,omitempty"),
        structure::Field<&S::TLS>("tls,omitempty"), structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::ServerName>("servername,omitempty"),
        structure::Embed<&S::TLSClient>("TLSClientOptions"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::RealityOpts>("reality-opts,omitempty"),
        structure::Field<&S::HTTPOpts>("http-opts,omitempty"),
        structure::Field<&S::HTTP2Opts>("h2-opts,omitempty"),
        structure::Field<&S::GrpcOpts>("grpc-opts,omitempty"),
        structure::Field<&S::WSOpts>("ws-opts,omitempty"),
        structure::Field<&S::PacketAddr>("packet-addr,omitempty"),
        structure::Field<&S::XUDP>("xudp,omitempty"),
        structure::Field<&S::PacketEncoding>("packet-encoding,omitempty"),
        structure::Field<&S::GlobalPadding>("global-padding,omitempty"),
        structure::Field<&S::AuthenticatedLength>("authenticated-length,omitempty"));
  }
};

class Vmess final : public StreamAdapter<VmessOption> {
 public:
  // Made by NewVmess.
  Vmess(const BaseParams& params, VmessOption option);
  ~Vmess() override;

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
  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

  // The protocol step on the layered connection; a packet connection for UDP comes back as
  // a stream-less result in `packet`.
  struct Stepped {
    std::unique_ptr<net::Conn> stream;
    std::unique_ptr<net::EnhancePacketConn> packet;
  };
  Task<Result<Stepped>> ProtocolStep(context::ContextPtr ctx, std::unique_ptr<net::Conn> c,
                                     const MetadataPtr& metadata);
  Task<Result<Stepped>> DialStepped(context::ContextPtr ctx, MetadataPtr metadata);

  std::shared_ptr<const vmess::Client> client_;
  std::unique_ptr<V2rayStream> stream_;
};

// "udp packet dropped due to mismatched remote address": a plain UDP flow was asked to send
// elsewhere than its one destination.
const Error& ErrMismatchedRemote();

// Fails with the VMess client's error ("vmess: unsupported security type: <cipher>", a bad
// user ID) or an option block's error.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace tessik::outbound
