#pragma once
// A Hysteria version 1 server for tests and the bench: it authenticates the hello, relays TCP
// streams to their destinations and UDP sessions through a socket each, and records what the
// tests look at (the close codes clients sent, the client addresses it served). It serves
// destinations given as IP addresses or "localhost" only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::testing {

struct HysteriaServerOptions {
  std::string auth{};                      // the hello's Auth that is accepted
  std::string refusal = "wrong password";  // the message of a refused hello
  std::string protocol = "udp";            // "udp" or "wechat-video"
  std::string obfsKey{};                   // XPlus key, "" for none
  uint64_t recvBps = 0;                    // the rate granted to the client; 0: what it asked for
  bool mute = false;                       // accept connections, never answer the hello
  // Sends to each client under Brutal at the receive rate its hello declared (0: the QUIC
  // layer's own congestion control), as a version 1 server does.
  bool brutal = false;
};

class HysteriaServer {
 public:
  // Listens on `socket` (none: 127.0.0.1 on a free port) on `executor`.
  static Result<std::unique_ptr<HysteriaServer>> Start(
      asio::any_io_executor executor, HysteriaServerOptions options,
      std::unique_ptr<net::PacketConn> socket = nullptr);
  ~HysteriaServer();

  uint16_t Port() const { return port_; }
  // Close codes of the connections that ended, as the clients sent them.
  std::multiset<uint64_t> CloseCodes();
  // The distinct client addresses that connections came from or moved to.
  std::set<std::string> ClientAddrs();
  // Streams opened after the hello, TCP and UDP.
  size_t Streams() const;

  struct State;

 private:
  HysteriaServer() = default;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace tessik::testing
