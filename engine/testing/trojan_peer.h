#pragma once
// Trojan servers on free loopback ports, started and stopped by PID.
//
// trojan 1.16 as a server on a free loopback port, with a self-signed certificate for
// "trojan.test" (pinned by its SHA-256) and the password "right password"; anything else is
// handed to the fallback port.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class TrojanServer {
 public:
  static Result<std::unique_ptr<TrojanServer>> Start(const TempDir& dir, uint16_t fallbackPort);
  PemPair pair;
  std::string pin;
  uint16_t port = 0;
  std::unique_ptr<PeerProcess> process;
};

// v2ray with a Trojan inbound (password "v2 password") over WebSocket at path "/tj", plain or
// inside TLS with a self-signed certificate for "v2ray.test"; everything goes out directly.
class V2rayTrojan {
 public:
  static Result<std::unique_ptr<V2rayTrojan>> Start(const TempDir& dir, bool tls);
  uint16_t port = 0;
  std::string pin;
  std::unique_ptr<PeerProcess> process;
};

}  // namespace tessik::testing
