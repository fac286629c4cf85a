#pragma once
// `TrustTunnel`: streams and datagrams as HTTP CONNECT tunnels with Basic authentication, over
// HTTP/2 on TLS or HTTP/3 on QUIC ("quic"), through a pool of server connections.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/v2ray_options.h"

namespace tessik::trusttunnel {
class PoolClient;
}

namespace tessik::outbound {

struct TrustTunnelOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UserName{};
  std::string Password{};
  std::vector<std::string> ALPN{};
  std::string SNI{};
  ECHOptions ECHOpts{};
  TLSClientOptions TLSClient{};
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController{};
  int CWND = 0;
  std::string BBRProfile{};
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static constexpr auto Fields() {
    using S = TrustTunnelOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UserName>("username,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"), structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Embed<&S::TLSClient>("TLSClientOptions"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::HealthCheck>("health-check,omitempty"),
        structure::Field<&S::Quic>("quic,omitempty"),
        structure::Field<&S::CongestionController>("congestion-controller,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"),
        structure::Field<&S::MaxConnections>("max-connections,omitempty"),
        structure::Field<&S::MinStreams>("min-streams,omitempty"),
        structure::Field<&S::MaxStreams>("max-streams,omitempty"));
  }
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const BaseParams& params, TrustTunnelOption option);
  ~TrustTunnel() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes every pooled connection and ends their health checks.
  Status Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  trusttunnel::PoolClient& Pool() const { return *pool_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

  TrustTunnelOption option_;
  std::unique_ptr<trusttunnel::PoolClient> pool_;
};

// Fails on bad "ech-opts", bad TLS settings, "require alpn h2" and "require alpn h3".
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace tessik::outbound
