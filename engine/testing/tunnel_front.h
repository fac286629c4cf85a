#pragma once
// Test fronts for the tunnel: fixed-destination TCP and UDP forwarders and a minimal SOCKS5
// server (CONNECT and UDP ASSOCIATE) that fill the metadata and hand each connection or packet
// to the tunnel, and the built-in proxies to put behind them.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

// DIRECT, REJECT, REJECT-DROP, COMPATIBLE and PASS, as the configuration builds them.
tunnel::ProxyMap BuiltInProxies();

// Listens on 127.0.0.1 (a free port) and serves every connection on the default workers.
// UdpForward listens on a UDP port instead and hands every datagram on; its replies leave from
// that port. Socks5 also answers UDP ASSOCIATE with a UDP port of its own per association,
// open while the association's TCP connection is.
class TunnelFront {
 public:
  enum class Mode { Forward, Socks5, UdpForward };
  // For Forward and UdpForward, everything goes to `host`:`port` (a literal IP becomes DstIP).
  TunnelFront(Mode mode, std::string host = {}, uint16_t port = 0,
              constant::Type inbound = constant::Type::SOCKS5);
  ~TunnelFront();
  uint16_t Port() const { return port_; }

  struct Shared;  // the serving tasks' state

 private:
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

}  // namespace tessik::testing
