#pragma once
// A REALITY server for tests and benchmarks, built from the scheme's description: it opens the
// client hello's session ID with the key shared through its static X25519 key, answers an
// authenticated client with an Ed25519 certificate whose signature field is the HMAC of its
// key, and relays every other client to the real website.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/runtime.h"
#include "component/tls/engine/crypto.h"
#include "testing/echo_peers.h"

namespace tessik::testing {

struct RealityServer {
  std::shared_ptr<const tls::engine::EcdhKey> key;
  std::array<uint8_t, 8> shortId{};
  uint16_t websitePort = 0;  // where unauthenticated clients are relayed
  int authenticated = 0;
  int relayed = 0;
  // The first message an authenticated client sent inside TLS; `received` closes once it is
  // there (or the client went without one).
  std::vector<uint8_t> firstMessage;
  std::shared_ptr<deadline::Signal> received = std::make_shared<deadline::Signal>();
  // Serves an authenticated client's stream inside TLS in place of the one-message echo (an
  // HTTP/2 server for gRPC clients, say); unset: `EchoFirstMessage`.
  std::function<Task<void>(std::unique_ptr<net::Conn>)> serve;
};

// What a REALITY client under test dials: a server with a fresh key that lets in short ID
// 5e11 and relays every other client to `website`, an echo.
struct RealitySite {
  RealitySite();
  // Authenticated clients speak gRPC inside TLS: each tunnel gets `EchoFirstMessage`.
  void ServeGunTunnels();
  // The server's public key as "reality-opts" takes it (base64url without padding).
  std::string publicKey;
  TcpEcho website;
  std::shared_ptr<RealityServer> server = std::make_shared<RealityServer>();
};

// Keeps the first message `conn` carries as `server.firstMessage` (announced through
// `received`), echoes it, then waits for the client to go.
Task<void> EchoFirstMessage(std::shared_ptr<RealityServer> server, std::unique_ptr<net::Conn> conn);

// Serves one accepted connection: after the handshake it echoes one message, then waits for
// the client to go.
Task<void> ServeReality(std::shared_ptr<RealityServer> server, std::unique_ptr<net::Conn> conn);
// Accepts one connection on `acceptor` (which outlives the task) and serves it as above.
Task<void> AcceptReality(boost::asio::ip::tcp::acceptor& acceptor,
                         std::shared_ptr<RealityServer> server);

}  // namespace tessik::testing
