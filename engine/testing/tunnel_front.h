#pragma once
// Stand-in DIRECT, REJECT and PASS adapters for tests and tools that run the tunnel before the
// real outbound adapters exist.

#include <memory>
#include <string>

#include "component/loopback/detector.h"
#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

enum class StandInKind { Direct, Reject, Pass };

// A proxy with the adapter behaviour the tunnel needs: DIRECT dials the destination (with the
// loopback detector), REJECT gives a connection that ends at once, PASS cannot dial. For UDP
// (unless `udp` is false) DIRECT opens a UDP socket and REJECT one that swallows every packet.
constant::ProxyPtr NewStandIn(StandInKind kind, std::string name = {}, bool udp = true);
// DIRECT, REJECT and PASS by name.
tunnel::ProxyMap StandInProxies();
// The real DIRECT, REJECT, REJECT-DROP, COMPATIBLE and PASS adapters, as the configuration
// builds them.
tunnel::ProxyMap BuiltInProxies();

}  // namespace tessik::testing
