#pragma once
// v2ray (Debian's 4.34) as a test peer: a configuration made of inbounds and a freedom
// outbound, on free loopback ports, started with "-config" and stopped by its PID. Helpers
// build the inbound and stream settings the tests of the V2Ray-family transports share.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class V2rayPeer {
 public:
  static bool Available();
  // Starts v2ray with `inbounds` (each with its "port" set) and the outbounds given (none: a
  // freedom outbound); waits until every TCP inbound accepts.
  static Result<std::unique_ptr<V2rayPeer>> Start(const TempDir& dir, const std::string& name,
                                                  nlohmann::json inbounds,
                                                  nlohmann::json outbounds = nullptr);
  std::unique_ptr<PeerProcess> process;
};

// A certificate for "v2ray.test" in `dir`, the TLS stream settings that serve it and its
// SHA-256 pin (hexadecimal) for the client.
struct V2rayTls {
  nlohmann::json settings;  // the "tlsSettings" object
  std::string pin;
  std::string certPath;
  std::string keyPath;
};
V2rayTls MakeV2rayTls(const TempDir& dir, const std::string& name,
                      std::vector<std::string> alpn = {});

}  // namespace tessik::testing

namespace tessik::net {
class Conn;
}

namespace tessik::testing {

// The stream networks the V2Ray-family tests run over, by name: "tcp", "tcp+tls", "ws",
// "ws+tls", "h2", "h2+tls", "http" (the HTTP-obfuscation header).
const std::vector<std::string>& V2rayNetworks();
// The "streamSettings" of a v2ray inbound for `network` (with `tls` served when it ends
// "+tls"): ws path "/ws", h2 host "v2ray.test" and path "/h2".
nlohmann::json V2rayStreamSettings(const std::string& network, const V2rayTls& tls);

}  // namespace tessik::testing
