#pragma once
// Settings records of the inbound servers and forwarders: what the listener manager and the
// configured listeners hand the servers, and the entries of the `tunnels` section.
// Plain values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/structure.h"
#include "common/utils/value.h"
#include "listener/auth/auth.h"

namespace tessik::listener::config {

// A rate limit on one direction of a relayed (unauthenticated) REALITY client.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  friend bool operator==(const RealityLimitFallback&, const RealityLimitFallback&) = default;

  static constexpr auto Fields() {
    using S = RealityLimitFallback;
    return structure::Fields(
        structure::Field<&S::AfterBytes>("after-bytes,omitempty"),
        structure::Field<&S::BytesPerSec>("bytes-per-sec,omitempty"),
        structure::Field<&S::BurstBytesPerSec>("burst-bytes-per-sec,omitempty"));
  }
};

// REALITY server settings; REALITY is on exactly when PrivateKey is not empty.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds; 0: no clock check
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  friend bool operator==(const RealityConfig&, const RealityConfig&) = default;

  static constexpr auto Fields() {
    using S = RealityConfig;
    return structure::Fields(
        structure::Field<&S::Dest>("dest"), structure::Field<&S::PrivateKey>("private-key"),
        structure::Field<&S::ShortID>("short-id"),
        structure::Field<&S::ServerNames>("server-names"),
        structure::Field<&S::MaxTimeDifference>("max-time-difference,omitempty"),
        structure::Field<&S::Proxy>("proxy,omitempty"),
        structure::Field<&S::LimitFallbackUpload>("limit-fallback-upload,omitempty"),
        structure::Field<&S::LimitFallbackDownload>("limit-fallback-download,omitempty"));
  }
};

// The TLS keys of a server entry.
struct TLSOptions {
  std::string Certificate;     // PEM text or a file path
  std::string PrivateKey;      // PEM text or a file path
  std::string ClientAuthType;  // "request", "require-any", "verify-if-given", "require-and-verify"
  std::string ClientAuthCert;  // PEM text or a file path
  std::string EchKey;          // PEM text or a file path
  RealityConfig Reality;
};

// Settings of the HTTP, SOCKS and mixed servers.
struct AuthServer {
  bool Enable = false;
  std::string Listen;  // the address to bind, host and port
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;

  TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, RealityConfig};
  }
};

// One entry of the `tunnels` section: a fixed-target forwarder.
struct Tunnel {
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Address;               // local address, host and port
  std::string Target;                // fixed destination, host and port
  std::string Proxy;                 // proxy or group to use; empty: the rules decide
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The text form "tcp/udp,127.0.0.1:5353,192.0.2.53:53[,proxy]". Errors: "invalid tunnel config
// %s" (not 3 or 4 parts), "invalid tunnel network %s" (an element other than "tcp" or "udp"),
// "invalid tunnel target or address %s" (a part that is no host:port; the address is tested
// first).
Result<Tunnel> ParseTunnel(std::string_view text);
// The same checks on a record read from the map form.
Status CheckTunnel(const Tunnel& tunnel);
// One entry in either YAML form: a text, or a map with "network", "address", "target" and
// "proxy". Both forms get the checks of the text form.
Result<Tunnel> UnmarshalYAML(const utils::Value& node);

// The global TUIC server of the "tuic-server" section.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;

  // The compact JSON form that tells whether a running server must be re-created.
  std::string String() const;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

// The global TUN settings, as far as the listener manager reads them: the TUN inbound's own
// issue completes the record.
struct Tun {
  bool Enable = false;
  friend bool operator==(const Tun&, const Tun&) = default;
};

}  // namespace tessik::listener::config
