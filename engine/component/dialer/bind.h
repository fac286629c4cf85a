#pragma once
// Pinning outgoing sockets to one network interface, for stream dialers and packet listen
// configurations. The normal way binds the socket to the interface (SO_BINDTOIFINDEX, or
// SO_BINDTODEVICE on kernels without it); the fallback picks one of the interface's own
// addresses as the local address. Destinations that are not global unicast addresses
// (loopback, link-local, multicast, broadcast, unspecified) are never pinned.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/platform_dialer.h"

namespace tessik::dialer {

// Installs the binding step on `dialer` after its current control step (which runs first
// and whose failure stops the socket). Fails with the interface table's error
// ("interface not found") when the interface is missing.
Status bindIfaceToDialer(std::string_view ifaceName, net::PlatformDialer& dialer,
                         std::string_view network, const net::IpAddr& destination);
// The same for a listen configuration; returns `address` unchanged.
Result<std::string> bindIfaceToListenConfig(std::string_view ifaceName, net::ListenConfig& config,
                                            std::string_view network, std::string_view address,
                                            const net::SocksAddress& rAddrPort);
// Towards a global unicast destination: sets the dialer's local address to the interface's
// address for that destination, keeping the dialer's local port. Else does nothing.
Status fallbackBindIfaceToDialer(std::string_view ifaceName, net::PlatformDialer& dialer,
                                 std::string_view network, const net::IpAddr& destination);
// The interface's address of the family with the port of `address`, as "host:port", for the
// caller to listen on.
Result<std::string> fallbackBindIfaceToListenConfig(std::string_view ifaceName,
                                                    net::ListenConfig& config,
                                                    std::string_view network,
                                                    std::string_view address,
                                                    const net::SocksAddress& rAddrPort);
// The local socket address on the interface for `network` ("tcp..." or "udp...") towards
// `destination` (may be invalid) with `port`; "addr not found" when there is none.
Result<net::Addr> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                               const net::IpAddr& destination, uint16_t port);

// The binding step itself, for sockets the caller makes (the TUN inbound's ICMP sockets).
Status BindSocketToInterface(int fd, int ifaceIndex, const std::string& ifaceName,
                             std::string_view network, std::string_view address);

}  // namespace tessik::dialer
