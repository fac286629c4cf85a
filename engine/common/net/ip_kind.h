#pragma once
// Address classes used when choosing interfaces and binding sockets. IPv4-mapped IPv6
// addresses are classified as the IPv4 address they carry.

#include "common/net/addr.h"
#include "common/net/prefix.h"

namespace tessik::net {

// 169.254.0.0/16 and fe80::/10.
bool IsLinkLocalUnicast(const IpAddr& ip);
// 224.0.0.0/4 and ff00::/8.
bool IsMulticast(const IpAddr& ip);
// A valid address that is neither unspecified, loopback, link-local unicast, multicast nor
// the IPv4 limited broadcast address. Private ranges count as global unicast.
bool IsGlobalUnicast(const IpAddr& ip);

}  // namespace tessik::net
