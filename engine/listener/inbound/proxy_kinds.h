#pragma once
// The configured kinds "http", "socks" and "mixed": one server per listen address, with the
// entry's users and TLS settings; "socks" and "mixed" also open a SOCKS UDP relay on each
// address unless "udp" is false.

#include <memory>
#include <vector>

#include "listener/http/server.h"
#include "listener/inbound/kind.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/server.h"

namespace tessik::listener::inbound {

struct HTTPOption {
  BaseOption Base;
  AuthUsers Users;
  TLSKeys TLS;
  static constexpr auto Fields() {
    using S = HTTPOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"),
                             structure::Field<&S::Users>("users,omitempty"),
                             structure::Embed<&S::TLS>("TLS"));
  }
};

struct SocksOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = true;
  TLSKeys TLS;
  static constexpr auto Fields() {
    using S = SocksOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::UDP>("udp,omitempty"), structure::Embed<&S::TLS>("TLS"));
  }
};

struct MixedOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = true;
  TLSKeys TLS;
  static constexpr auto Fields() {
    using S = MixedOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::UDP>("udp,omitempty"), structure::Embed<&S::TLS>("TLS"));
  }
};

class HTTP final : public Kind<HTTPOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<http::Listener>> l_;
};

class Socks final : public Kind<SocksOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<socks::Listener>> stl_;
  std::vector<std::unique_ptr<socks::UDPListener>> sul_;
};

class Mixed final : public Kind<MixedOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<mixed::Listener>> l_;
  std::vector<std::unique_ptr<socks::UDPListener>> lUDP_;
};

Result<std::shared_ptr<HTTP>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<Socks>> NewSocks(SocksOption option);
Result<std::shared_ptr<Mixed>> NewMixed(MixedOption option);

}  // namespace tessik::listener::inbound
