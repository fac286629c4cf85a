#pragma once
// The operating system's nameservers, read the way the system upstream needs them: per
// network adapter, with the adapter's operational state and whether it has a gateway.
//
// On Linux there are no per-adapter server lists, so the layer builds them: the links and
// their default gateways come from rtnetlink, the servers from resolv.conf, and each server
// is filed under the link the kernel would route it through (a zone names the link directly).
// A server on a loopback address (a local caching stub) is filed under the link of the
// preferred default route, the link whose traffic the stub forwards.
// Reads are synchronous but touch only the kernel's tables and one small file.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::dns {

// The values of the adapter's operational state, as the Windows adapter list reports them.
inline constexpr int IfOperStatusUp = 1;
inline constexpr int IfOperStatusDown = 2;

// One DNS server socket address of an adapter. `family` is 2 (IPv4) or 10 (IPv6); `bytes`
// holds 4 or 16 bytes; anything else counts as unreadable.
struct AdapterDnsServer {
  int family = 0;
  std::vector<uint8_t> bytes;
  uint32_t zoneId = 0;  // IPv6 scope: the interface index
};

struct AdapterAddress {
  uint32_t index = 0;
  std::string name;
  int operStatus = IfOperStatusDown;
  std::vector<net::IpAddr> gateways;
  std::vector<AdapterDnsServer> dnsServers;
};

// The adapters with their DNS servers, from the system (resolv.conf at the usual path).
Result<std::vector<AdapterAddress>> adapterAddresses();
// The same with another resolv.conf (tests).
Result<std::vector<AdapterAddress>> adapterAddressesWith(const std::string& resolvConfPath);

// The servers of every adapter that is up and has a gateway, in adapter order, without
// duplicates: IPv4 as is, IPv6 with its numeric zone ("fe80::1%12"), and the deprecated
// site-local addresses that begin with fec0 (a default some systems set) left out.
std::vector<std::string> dnsServersOf(const std::vector<AdapterAddress>& adapters);

// dnsServersOf(adapterAddresses()).
Result<std::vector<std::string>> dnsReadConfig();

// The nameserver lines of a resolv.conf text, in order ("fe80::1%eth0" keeps its zone text).
std::vector<std::string> parseResolvConf(const std::string& text);

}  // namespace tessik::dns
