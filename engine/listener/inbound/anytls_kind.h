#pragma once
// The configured kind "anytls": the AnyTLS server on the entry's addresses.

#include <map>
#include <memory>
#include <string>

#include "listener/inbound/server_kinds.h"

namespace tessik::listener::inbound {

struct AnyTLSOption {
  BaseOption Base;
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
  static constexpr auto Fields() {
    using S = AnyTLSOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"),
                             structure::Field<&S::Users>("users,omitempty"),
                             structure::Field<&S::Certificate>("certificate,omitempty"),
                             structure::Field<&S::PrivateKey>("private-key,omitempty"),
                             structure::Field<&S::ClientAuthType>("client-auth-type,omitempty"),
                             structure::Field<&S::ClientAuthCert>("client-auth-cert,omitempty"),
                             structure::Field<&S::EchKey>("ech-key,omitempty"),
                             structure::Field<&S::PaddingScheme>("padding-scheme,omitempty"));
  }
};

class AnyTLS final : public ServerKind<AnyTLSOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace tessik::listener::inbound
