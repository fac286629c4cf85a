#pragma once
// Address reuse on sockets (SO_REUSEADDR), for listeners that must bind next to another
// socket on the same address (DNS server, UDP sides of inbounds, DHCP client).

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::sockopt {

// Sets SO_REUSEADDR to 1 on the socket handle.
Status reuseControl(int fd);
// Runs reuseControl on a raw socket handle; the access itself fails for a negative handle.
Status RawConnReuseaddr(int fd);
// Sets address reuse on the socket under `conn` when the connection gives access to its raw
// socket; a connection without one (an in-memory or wrapped connection) succeeds untouched.
Status UDPReuseaddr(net::PacketConn& conn);

}  // namespace tessik::sockopt
