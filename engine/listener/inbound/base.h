#pragma once
// The frame every configured listener (an entry of the "listeners" section) shares: the base
// keys, the listen addresses made from "listen" and "port", the "users" list and the additions
// each server of the listener gets.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/utils/ranges.h"
#include "component/auth/auth.h"
#include "constant/listener.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"

namespace tessik::listener::inbound {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// The base keys, next to "type" and the kind's own keys.
struct BaseOption : constant::InboundConfig {
  std::string NameStr;       // "name", required
  std::string Listen;        // "listen": an IP literal; empty means 0.0.0.0
  std::string Port;          // "port": ports and ranges; empty or "*": a port the system picks
  std::string SpecialRules;  // "rule"
  std::string SpecialProxy;  // "proxy"

  std::string Name() const override { return NameStr; }
  // Equal when the JSON encodings (every field, in order, under the field names) are the same.
  bool Equal(const constant::InboundConfig& other) const override;
  // Appends this record's fields to `j`; a kind appends its own after calling its base.
  virtual void Encode(nlohmann::ordered_json& j) const;
  std::string EncodeText() const;
};

// "users": absent, empty or a list of users.
struct AuthUsers {
  std::optional<std::vector<tessik::auth::AuthUser>> users;
  // Absent: the global users with the LAN checks (DefaultAuthStore); empty: no authentication
  // (NilAuthStore); otherwise exactly these users.
  auth::AuthStorePtr GetAuthStore() const;
  void Encode(nlohmann::ordered_json& j, const char* key) const;
};

// The TLS keys of the HTTP, SOCKS and mixed kinds.
struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<config::RealityConfig> RealityConfig;
  void Encode(nlohmann::ordered_json& j) const;
  config::AuthServer Server(std::string listen, auth::AuthStorePtr store) const;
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
