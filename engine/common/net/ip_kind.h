#pragma once
// Address classes used when choosing interfaces and binding sockets. IPv4-mapped IPv6
// addresses are classified as the IPv4 address they carry.

#include "common/net/addr.h"

namespace tessik::net {

// 169.254.0.0/16 and fe80::/10.
bool IsLinkLocalUnicast(const IpAddr& ip);
// 224.0.0.0/4 and ff00::/8.
bool IsMulticast(const IpAddr& ip);
// A valid address that is neither unspecified, loopback, link-local unicast, multicast nor
// the IPv4 limited broadcast address. Private ranges count as global unicast.
bool IsGlobalUnicast(const IpAddr& ip);

// An address with a prefix length ("192.168.1.5/24"); `bits` is at most the address size.
struct Prefix {
  IpAddr addr;
  int bits = 0;

  bool IsValid() const { return addr.IsValid() && bits >= 0 && bits <= (addr.Is4() ? 32 : 128); }
  // True when `ip` (same family; zones ignored) lies inside the prefix.
  bool Contains(const IpAddr& ip) const;
  // "192.168.1.5/24"
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

}  // namespace tessik::net
