#pragma once
// `Trojan`: reaches a Trojan server over TLS, a WebSocket inside TLS or gRPC streams, and carries
// streams and datagrams (as Trojan UDP records inside one stream).

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/stream_adapter.h"
#include "adapter/outbound/v2ray_options.h"
#include "transport/trojan/trojan.h"

namespace tessik::shadowsocks::core {
class Cipher;
}
namespace tessik::gun {
class Client;
}
namespace tessik::vmess {
struct TLSConfig;
struct WebsocketConfig;
}  // namespace tessik::vmess

namespace tessik::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method{};
  std::string Password{};

  static constexpr auto Fields() {
    using S = TrojanSSOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Method>("method,omitempty"),
                             structure::Field<&S::Password>("password,omitempty"));
  }
};

struct TrojanOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Password{};
  std::vector<std::string> ALPN{};
  std::string SNI{};
  TLSClientOptions TLSClient{};
  bool UDP = false;
  std::string Network{};
  ECHOptions ECHOpts{};
  RealityOptions RealityOpts{};
  GrpcOptions GrpcOpts{};
  WSOptions WSOpts{};
  TrojanSSOption SSOpts{};

  static constexpr auto Fields() {
    using S = TrojanOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Password>("password"), structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::SNI>("sni,omitempty"),
        structure::Embed<&S::TLSClient>("TLSClientOptions"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::Network>("network,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::RealityOpts>("reality-opts,omitempty"),
        structure::Field<&S::GrpcOpts>("grpc-opts,omitempty"),
        structure::Field<&S::WSOpts>("ws-opts,omitempty"),
        structure::Field<&S::SSOpts>("ss-opts,omitempty"));
  }
};

class Trojan final : public StreamAdapter<TrojanOption> {
 public:
  // Made by NewTrojan.
  Trojan(const BaseParams& params, TrojanOption option);
  ~Trojan() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata) override;
  // Closes the gRPC client, if any; later dials open new connections.
  Status Close() override;

  // What each layering hands to the transports; for the tests.
  const vmess::TLSConfig& TLSSettings() const { return *tlsConfig_; }
  const vmess::WebsocketConfig& WebsocketSettings() const { return *wsConfig_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

  Task<Result<std::unique_ptr<net::Conn>>> dialThrough(context::ContextPtr ctx,
                                                       MetadataPtr metadata);

  trojan::HexKey hexPassword_;
  std::shared_ptr<const RealityParams> realityConfig_;
  std::shared_ptr<const ech::Config> echConfig_;
  std::unique_ptr<vmess::TLSConfig> tlsConfig_;
  std::unique_ptr<vmess::WebsocketConfig> wsConfig_;
  std::shared_ptr<const shadowsocks::core::Cipher> ssCipher_;  // "ss-opts" only
  std::unique_ptr<gun::Client> gun_;                           // "grpc" only
};

// Fails with "empty password" (an "ss-opts" layer without a password), with an option
// block's error, or with the WebSocket TLS settings' error.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace tessik::outbound
