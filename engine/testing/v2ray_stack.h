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

}  // namespace tessik::testing
