#pragma once
// The configured listener kind "vless": its keys and the server it starts.

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/server_kinds.h"

namespace tessik::listener::inbound {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static constexpr auto Fields() {
    using S = VlessUser;
    return structure::Fields(structure::Field<&S::Username>("username,omitempty"),
                             structure::Field<&S::UUID>("uuid"),
                             structure::Field<&S::Flow>("flow,omitempty"));
  }
};

// "xhttp-config": the keys that decide whether the carrier is on and in which mode.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  static constexpr auto Fields() {
    using S = XHTTPConfig;
    return structure::Fields(structure::Field<&S::Path>("path,omitempty"),
                             structure::Field<&S::Host>("host,omitempty"),
                             structure::Field<&S::Mode>("mode,omitempty"));
  }
};

struct VlessOption {
  BaseOption Base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPConfig XHTTP;
  std::string GrpcServiceName;
  TLSKeys TLS;
  inbound::MuxOption MuxOption;
  static constexpr auto Fields() {
    using S = VlessOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users"),
        structure::Field<&S::Decryption>("decryption,omitempty"),
        structure::Field<&S::WsPath>("ws-path,omitempty"),
        structure::Field<&S::XHTTP>("xhttp-config,omitempty"),
        structure::Field<&S::GrpcServiceName>("grpc-service-name,omitempty"),
        structure::Embed<&S::TLS>("TLS"), structure::Field<&S::MuxOption>("mux-option,omitempty"));
  }
};

class Vless final : public ServerKind<VlessOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace tessik::listener::inbound
