#pragma once
// The frame every configured listener (an entry of the "listeners" section) shares: the base
// keys, the listen addresses made from "listen" and "port", the "users" list, the TLS keys and
// the additions each server of the listener gets. Option records are plain values read with
// the configuration decoder (tag domain "inbound").

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "constant/listener.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"

namespace tessik::listener::inbound {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// The base keys, next to "type" and the kind's own keys.
struct BaseOption {
  std::string NameStr;       // "name", required
  std::string Listen;        // "listen": an IP literal; empty means 0.0.0.0
  std::string Port;          // "port": ports and ranges; empty or "*": a port the system picks
  std::string SpecialRules;  // "rule"
  std::string SpecialProxy;  // "proxy"

  static constexpr auto Fields() {
    using S = BaseOption;
    return structure::Fields(structure::Field<&S::NameStr>("name"),
                             structure::Field<&S::Listen>("listen,omitempty"),
                             structure::Field<&S::Port>("port,omitempty"),
                             structure::Field<&S::SpecialRules>("rule,omitempty"),
                             structure::Field<&S::SpecialProxy>("proxy,omitempty"));
  }
};

// One entry of "users".
struct AuthUser {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    using S = AuthUser;
    return structure::Fields(structure::Field<&S::Username>("username"),
                             structure::Field<&S::Password>("password"));
  }
};

// "users": absent, empty, or the users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
// Absent: the global users with the LAN checks (DefaultAuthStore); empty: no authentication
// (NilAuthStore); otherwise exactly these users.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The TLS keys of the HTTP, SOCKS and mixed kinds.
struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<config::RealityConfig> RealityConfig;

  static constexpr auto Fields() {
    using S = TLSKeys;
    return structure::Fields(structure::Field<&S::Certificate>("certificate,omitempty"),
                             structure::Field<&S::PrivateKey>("private-key,omitempty"),
                             structure::Field<&S::ClientAuthType>("client-auth-type,omitempty"),
                             structure::Field<&S::ClientAuthCert>("client-auth-cert,omitempty"),
                             structure::Field<&S::EchKey>("ech-key,omitempty"),
                             structure::Field<&S::RealityConfig>("reality-config,omitempty"));
  }
  config::AuthServer Server(std::string listen, auth::AuthStorePtr store) const;
};

// An option record as the configured listener's configuration: two are equal when their
// encodings (every field, map keys sorted) are the same.
template <typename O>
class Options final : public constant::InboundConfig {
 public:
  explicit Options(O o)
      : option(std::move(o)), encoded_(structure::Encode(option, "inbound").dump()) {}
  bool Equal(const constant::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const Options<O>*>(&other);
    return o != nullptr && o->encoded_ == encoded_;
  }
  std::string Name() const override { return option.Base.NameStr; }
  const std::string& Encoded() const { return encoded_; }

  const O option;

 private:
  std::string encoded_;
};

class Base {
 public:
  // Puts the default "0.0.0.0" into an empty "listen" of `option` (so equality sees it), then
  // checks "listen" (an IP literal) and "port" (ports and ranges, at most 28).
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // The addresses to listen on: one per port of every range in order ("listen:0" without
  // ports). With `allowLan` off, a non-loopback IP gives way to the loopback address of its
  // family, so a downloaded profile never opens the machine to the LAN by itself.
  std::vector<std::string> Addresses(bool allowLan) const;
  // `Addresses` joined with ",".
  std::string RawAddress(bool allowLan) const;
  // WithInName, WithSpecialRules, WithSpecialProxy.
  tessik::inbound::Additions Additions() const;
  // The "port" ranges in order; empty when "port" was empty or "*".
  const std::vector<utils::Range<uint16_t>>& Ports() const { return ports_; }

 private:
  std::string name_;
  std::string specialRules_;
  std::string specialProxy_;
  net::IpAddr listenAddr_;
  std::vector<utils::Range<uint16_t>> ports_;
};

// The listen address of a host and port with allow-LAN off: a loopback host stays; an IPv6
// host becomes ::1 and any other 127.0.0.1. With allow-LAN on, the address unchanged.
std::string LanGuard(std::string_view address, bool allowLan);

}  // namespace tessik::listener::inbound
