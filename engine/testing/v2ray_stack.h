#pragma once
// The client side of the V2Ray-family stream networks, stacked on a loopback connection the
// way the adapters stack them, for transport tests against v2ray (see v2ray_peer.h).

#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::testing {

// Dials 127.0.0.1:port and stacks `network` ("tcp", "tcp+tls", "ws", "ws+tls", "h2",
// "h2+tls", "http") on it; TLS verifies the certificate by its pin. `wsPath` replaces "/ws"
// (to ask for early data, say).
Task<Result<std::unique_ptr<net::Conn>>> DialV2rayStack(uint16_t port, const std::string& network,
                                                        const std::string& pin,
                                                        const std::string& wsPath = "/ws");

// A WebSocket server that takes early data from "Sec-WebSocket-Protocol" and relays the
// stream to a plain-TCP inbound on 127.0.0.1 (v2ray's own ws inbound ignores early data).
// Served by the engine's HTTP server, on a thread of its own.
class EarlyDataRelay {
 public:
  explicit EarlyDataRelay(uint16_t target);
  ~EarlyDataRelay();
  EarlyDataRelay(const EarlyDataRelay&) = delete;
  EarlyDataRelay& operator=(const EarlyDataRelay&) = delete;
  uint16_t Port() const;
  // Upgrade requests seen, and the early-data bytes they carried.
  int Requests() const;
  size_t EarlyBytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessik::testing
