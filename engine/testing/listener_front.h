#pragma once
// The engine's own inbound listeners in front of its tunnel, for tests of what lies behind
// them: a SOCKS port (SOCKS4, SOCKS4a, SOCKS5 and its UDP relay on the same port number) or a
// TCP or UDP port forward, each on 127.0.0.1 with a port the system picks. Closed when the
// value goes.

#include <cstdint>
#include <memory>
#include <string>

#include "component/auth/auth.h"
#include "constant/adapters.h"
#include "testing/engine_tunnel.h"

namespace tessik::testing {

class ListenerFront {
 public:
  // Without an authenticator no credentials are asked for; `tunnel` none: the engine's own.
  static std::unique_ptr<ListenerFront> Socks(
      std::shared_ptr<const auth::Authenticator> users = nullptr,
      std::shared_ptr<constant::Tunnel> tunnel = nullptr);
  static std::unique_ptr<ListenerFront> Forward(const std::string& host, uint16_t port,
                                                std::shared_ptr<constant::Tunnel> tunnel = nullptr);
  static std::unique_ptr<ListenerFront> UdpForward(
      const std::string& host, uint16_t port, std::shared_ptr<constant::Tunnel> tunnel = nullptr);
  ~ListenerFront();
  uint16_t Port() const { return port_; }

  struct Listeners;

 private:
  ListenerFront();
  std::unique_ptr<Listeners> listeners_;
  uint16_t port_ = 0;
};

}  // namespace tessik::testing
