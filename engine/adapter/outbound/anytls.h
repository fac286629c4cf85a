#pragma once
// `AnyTLS`: carries streams, and datagrams as UDP over TCP (version 2), as streams of pooled
// AnyTLS sessions to one server.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/v2ray_options.h"

namespace tessik::anytls {
class Client;
}

namespace tessik::outbound {

struct AnyTLSOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Password{};
  std::vector<std::string> ALPN{};
  std::string SNI{};
  ECHOptions ECHOpts{};
  TLSClientOptions TLSClient{};
  bool UDP = false;
  int IdleSessionCheckInterval = 30;
  int IdleSessionTimeout = 30;
  int MinIdleSession = 0;

  static constexpr auto Fields() {
    using S = AnyTLSOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Password>("password"), structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Embed<&S::TLSClient>("TLSClientOptions"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::IdleSessionCheckInterval>("idle-session-check-interval,omitempty"),
        structure::Field<&S::IdleSessionTimeout>("idle-session-timeout,omitempty"),
        structure::Field<&S::MinIdleSession>("min-idle-session,omitempty"));
  }
};

class AnyTLS final : public Base {
 public:
  AnyTLS(const BaseParams& params, AnyTLSOption option);
  ~AnyTLS() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes every pooled session; later dials fail with the closed-pipe error.
  Status Close() override;

  const AnyTLSOption& Option() const { return option_; }
  anytls::Client& Client() const { return *client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

  AnyTLSOption option_;
  std::unique_ptr<anytls::Client> client_;
};

// Fails only on bad "ech-opts".
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace tessik::outbound
