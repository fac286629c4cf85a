#pragma once
// Test fronts for the tunnel: a fixed-destination TCP forwarder and a minimal SOCKS5 server
// (CONNECT) that fill the metadata and hand each connection to the tunnel, and stand-in
// DIRECT, REJECT and PASS adapters.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "component/loopback/detector.h"
#include "constant/adapters.h"

namespace tessik::testing {

enum class StandInKind { Direct, Reject, Pass };

// A proxy with the adapter behaviour the tunnel needs: DIRECT dials the destination (with the
// loopback detector), REJECT gives a connection that ends at once, PASS cannot dial.
constant::ProxyPtr NewStandIn(StandInKind kind, std::string name = {});

// Listens on 127.0.0.1 (a free port) and serves every connection on the default workers.
class TunnelFront {
 public:
  enum class Mode { Forward, Socks5 };
  // For Forward, every connection goes to `host`:`port` (a literal IP becomes DstIP).
  TunnelFront(Mode mode, std::string host = {}, uint16_t port = 0,
              constant::Type inbound = constant::Type::SOCKS5);
  ~TunnelFront();
  uint16_t Port() const { return port_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

}  // namespace tessik::testing
