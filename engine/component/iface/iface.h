#pragma once
// The host's network interfaces with their addresses, read at most once per 20 seconds and
// shared by every caller in between. Used by interface binding, the DHCP client, the TUN
// interface finder and the loopback detector.
// Thread-safe: the table is immutable once built; its holder serialises rebuilds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/ip_kind.h"

namespace tessik::iface {

// Interface flags, as the system reports them.
enum Flag : uint32_t {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
  FlagRunning = 1u << 5,
};

// "interface not found"
const Error& ErrIfaceNotFound();
// "addr not found"
const Error& ErrAddrNotFound();

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // Every address with its prefix length, in the system's order.
  std::vector<net::Prefix> Addresses;

  bool IsUp() const { return (Flags & FlagUp) != 0; }
  // One address of the family: towards `destination` the one whose subnet holds it, else the
  // first that is not link-local; ErrAddrNotFound() when the family has none.
  Result<net::Prefix> PickIPv4Addr(const std::optional<net::IpAddr>& destination) const;
  Result<net::Prefix> PickIPv6Addr(const std::optional<net::IpAddr>& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

struct Cache {
  // Every interface whose addresses could be listed.
  std::unordered_map<std::string, InterfacePtr> ifMapByName;
  // Every address of every interface that is up (zones dropped, IPv4 unmapped).
  std::map<net::IpAddr, InterfacePtr> ifMapByAddr;
  // Every prefix of every interface that is up, longest first (longest-prefix match).
  std::vector<std::pair<net::Prefix, InterfacePtr>> ifTable;
};
using CachePtr = std::shared_ptr<const Cache>;

// The current table: the standing result (table or error) when it is younger than 20 seconds,
// else a fresh one.
Result<CachePtr> getCache();
// Makes the next use rebuild the table.
void ResetCache();

// The interface of that name; the table's error when it cannot be built; else
// ErrIfaceNotFound().
Result<InterfacePtr> ResolveInterface(std::string_view name);
// The interface that has exactly this address, else the one with the longest prefix holding
// it; only interfaces that are up take part; else ErrIfaceNotFound().
Result<InterfacePtr> ResolveInterfaceByAddr(const net::IpAddr& addr);
// Whether an interface that is up has exactly this address.
Result<bool> IsLocalIp(const net::IpAddr& addr);

namespace detail {

// One address as the system lists it: the address and, when it has one, its mask.
struct RawAddress {
  net::IpAddr addr;
  std::optional<std::vector<uint8_t>> mask;
};

// One interface as the system lists it; `addressesListed` is false when its addresses could
// not be read (the interface is then left out).
struct RawInterface {
  Interface info;  // Addresses empty
  std::vector<RawAddress> addresses;
  bool addressesListed = true;
};

// The prefix of a listed address; none for an invalid address or an impossible length.
std::optional<net::Prefix> ToPrefix(const RawAddress& raw);
CachePtr BuildCache(const std::vector<RawInterface>& interfaces);

using Source = std::function<Result<std::vector<RawInterface>>()>;
// Reads the system's interfaces (getifaddrs).
Result<std::vector<RawInterface>> ListSystemInterfaces();
// Replaces the system source (tests); an empty function restores it. Resets the table.
void SetSource(Source source);

}  // namespace detail

}  // namespace tessik::iface
