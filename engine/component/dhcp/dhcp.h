#pragma once
// Learning the DNS servers that a DHCP server offers on one interface: a DISCOVER goes out as
// a broadcast on that interface and option 6 of the first matching OFFER is read. No lease is
// taken: the exchange stops after the offer.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::dhcp {

// "DHCP not responding"
const Error& ErrNotResponse();
// "DNS option not found"
const Error& ErrNotFound();

// The client socket on port 68, pinned to the named interface, allowed to share the port and
// to broadcast.
Task<Result<std::unique_ptr<net::PacketConn>>> ListenDHCPClient(context::ContextPtr ctx,
                                                                std::string ifaceName);

// The DNS servers offered on the interface, in the server's order. The context bounds the
// wait for an offer ("DHCP not responding" when it ends first).
Task<Result<std::vector<net::IpAddr>>> ResolveDNSFromDHCP(context::ContextPtr ctx,
                                                          std::string ifaceName);

}  // namespace tessik::dhcp
