#pragma once
// The configured kind "trusttunnel": the trust-tunnel server on the entry's addresses.

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"
#include "listener/inbound/server_kinds.h"

namespace tessik::listener::inbound {

struct TrustTunnelOption {
  BaseOption Base;
  AuthUsers Users;  // entries of "username" and "password"
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  static constexpr auto Fields() {
    using S = TrustTunnelOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ClientAuthType>("client-auth-type,omitempty"),
        structure::Field<&S::ClientAuthCert>("client-auth-cert,omitempty"),
        structure::Field<&S::EchKey>("ech-key,omitempty"),
        structure::Field<&S::Network>("network,omitempty"),
        structure::Field<&S::CongestionController>("congestion-controller,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"));
  }
};

class TrustTunnel final : public ServerKind<TrustTunnelOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace tessik::listener::inbound
