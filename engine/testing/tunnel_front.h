#pragma once
// Test fronts for the tunnel: fixed-destination TCP and UDP forwarders and a SOCKS server
// (SOCKS4, SOCKS4a and SOCKS5 with CONNECT and UDP ASSOCIATE, on the engine's handshakes) that
// fill the metadata and hand each connection or packet to the tunnel, and the built-in proxies
// to put behind them.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "component/auth/auth.h"
#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

// DIRECT, REJECT, REJECT-DROP, COMPATIBLE and PASS, as the configuration builds them.
tunnel::ProxyMap BuiltInProxies();

// Listens on 127.0.0.1 (a free port) and serves every connection on the default workers.
// UdpForward listens on a UDP port instead and hands every datagram on; its replies leave from
// that port. Socks5 serves SOCKS4/4a and SOCKS5 by the first byte, asks for a user name and
// password when given an authenticator, and relays the datagrams of every UDP association on
// the UDP port of the same number as its TCP port.
class TunnelFront {
 public:
  enum class Mode { Forward, Socks5, UdpForward };
  // For Forward and UdpForward, everything goes to `host`:`port` (a literal IP becomes DstIP).
  TunnelFront(Mode mode, std::string host = {}, uint16_t port = 0,
              constant::Type inbound = constant::Type::SOCKS5,
              std::shared_ptr<const auth::Authenticator> authenticator = nullptr);
  ~TunnelFront();
  uint16_t Port() const { return port_; }

  struct Shared;  // the serving tasks' state

 private:
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

}  // namespace tessik::testing
