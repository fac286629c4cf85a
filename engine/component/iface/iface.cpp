#include "component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tessik::iface {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheValidity = std::chrono::seconds(20);

// The table and the source it is built from. Builds are short system calls, so callers that
// arrive during one simply wait on the lock and share its result.
struct Holder {
  std::mutex mu;  // guards everything below; held while a table is built
  detail::Source source;
  bool valid = false;
  Clock::time_point madeAt;
  std::optional<Result<CachePtr>> result;
};

Holder& TheHolder() {
  static Holder* const holder = new Holder();  // leaked: used until the process ends
  return *holder;
}

int LeadingOnes(const std::vector<uint8_t>& mask) {
  int bits = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) bits += 8;
  if (i < mask.size()) {
    uint8_t byte = mask[i];
    int ones = std::countl_one(byte);
    // The rest of this byte and every later byte must be zero for a run of ones.
    if (static_cast<uint8_t>(byte << ones) != 0) return 0;
    bits += ones;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return bits;
}

Result<net::Prefix> PickIPAddr(const std::vector<net::Prefix>& addresses,
                               const std::optional<net::IpAddr>& rawDestination, bool wantV4) {
  std::optional<net::IpAddr> destination;
  if (rawDestination && rawDestination->IsValid()) destination = rawDestination->Unmap();
  std::optional<net::Prefix> candidate;
  for (const auto& prefix : addresses) {
    const net::IpAddr& addr = prefix.Addr();
    if (wantV4 ? !addr.Is4() : (!addr.IsValid() || addr.Is4())) continue;
    if (!candidate && !net::IsLinkLocalUnicast(addr)) {
      candidate = prefix;
      if (!destination) break;
    }
    if (destination && prefix.Contains(*destination)) return prefix;
  }
  if (candidate) return *candidate;
  return Fail(ErrAddrNotFound());
}

uint32_t ConvertFlags(unsigned int flags) {
  uint32_t out = 0;
  if (flags & IFF_UP) out |= FlagUp;
  if (flags & IFF_BROADCAST) out |= FlagBroadcast;
  if (flags & IFF_LOOPBACK) out |= FlagLoopback;
  if (flags & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (flags & IFF_MULTICAST) out |= FlagMulticast;
  if (flags & IFF_RUNNING) out |= FlagRunning;
  return out;
}

std::optional<net::IpAddr> SockaddrIp(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return net::IpAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) zone = std::to_string(in6->sin6_scope_id);
    return net::IpAddr::V6(b, std::move(zone));
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> SockaddrMask(const sockaddr* sa, int family) {
  if (sa == nullptr) return std::nullopt;
  // Some drivers report masks without a family; the address's family tells the size.
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return std::vector<uint8_t>(p, p + 4);
  }
  if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return std::vector<uint8_t>(p, p + 16);
  }
  return std::nullopt;
}

Result<CachePtr> Build(const detail::Source& source) {
  auto listed = source ? source() : detail::ListSystemInterfaces();
  if (!listed) return Fail(listed.error());
  return detail::BuildCache(*listed);
}

}  // namespace

const Error& ErrIfaceNotFound() {
  static const Error& e = *new Error(Error::New("interface not found"));
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error& e = *new Error(Error::New("addr not found"));
  return e;
}

Result<net::Prefix> Interface::PickIPv4Addr(const std::optional<net::IpAddr>& destination) const {
  return PickIPAddr(Addresses, destination, true);
}

Result<net::Prefix> Interface::PickIPv6Addr(const std::optional<net::IpAddr>& destination) const {
  return PickIPAddr(Addresses, destination, false);
}

Result<CachePtr> getCache() {
  Holder& h = TheHolder();
  std::lock_guard lock(h.mu);
  if (h.valid && h.result && Clock::now() - h.madeAt < kCacheValidity) return *h.result;
  h.result = Build(h.source);
  h.madeAt = Clock::now();
  h.valid = true;
  return *h.result;
}

void ResetCache() {
  Holder& h = TheHolder();
  std::lock_guard lock(h.mu);
  h.valid = false;
  h.result.reset();
}

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto cache = getCache();
  if (!cache) return Fail(cache.error());
  auto it = (*cache)->ifMapByName.find(std::string(name));
  if (it == (*cache)->ifMapByName.end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const net::IpAddr& raw) {
  auto cache = getCache();
  if (!cache) return Fail(cache.error());
  net::IpAddr addr = raw.Unmap().WithZone({});
  if (auto it = (*cache)->ifMapByAddr.find(addr); it != (*cache)->ifMapByAddr.end()) {
    return it->second;
  }
  for (const auto& [prefix, iface] : (*cache)->ifTable) {
    if (prefix.Contains(addr)) return iface;
  }
  return Fail(ErrIfaceNotFound());
}

Result<bool> IsLocalIp(const net::IpAddr& raw) {
  auto cache = getCache();
  if (!cache) return Fail(cache.error());
  return (*cache)->ifMapByAddr.contains(raw.Unmap().WithZone({}));
}

namespace detail {

std::optional<net::Prefix> ToPrefix(const RawAddress& raw) {
  if (!raw.addr.IsValid()) return std::nullopt;
  net::IpAddr addr = raw.addr.WithZone({});
  int bits = 0;
  if (raw.mask) {
    bits = LeadingOnes(*raw.mask);
    if (raw.mask->size() == 4) addr = addr.Unmap();
  } else {
    addr = addr.Unmap();
    bits = addr.Is4() ? 32 : 128;
  }
  net::Prefix prefix{addr, bits};
  if (!prefix.IsValid()) return std::nullopt;
  return prefix;
}

CachePtr BuildCache(const std::vector<RawInterface>& interfaces) {
  auto cache = std::make_shared<Cache>();
  for (const auto& raw : interfaces) {
    if (!raw.addressesListed) continue;
    auto iface = std::make_shared<Interface>(raw.info);
    iface->Addresses.clear();
    for (const auto& address : raw.addresses) {
      if (auto prefix = ToPrefix(address)) iface->Addresses.push_back(*prefix);
    }
    InterfacePtr shared = iface;
    cache->ifMapByName[shared->Name] = shared;
    if (!shared->IsUp()) continue;
    for (const auto& prefix : shared->Addresses) {
      cache->ifMapByAddr[prefix.Addr()] = shared;
      cache->ifTable.emplace_back(prefix, shared);
    }
  }
  // Longest prefix first; equal lengths keep the system's order.
  std::stable_sort(cache->ifTable.begin(), cache->ifTable.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  return cache;
}

Result<std::vector<RawInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::Wrap(Error::FromErrno(errno), "getifaddrs"));
  std::vector<RawInterface> out;
  std::map<unsigned int, size_t> byIndex;
  int ioctlSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  auto entryFor = [&](const ifaddrs* ifa) -> RawInterface* {
    // Address labels ("eth0:1") name the same link: group by the link's index.
    unsigned int index = if_nametoindex(ifa->ifa_name);
    if (index == 0) return nullptr;
    if (auto it = byIndex.find(index); it != byIndex.end()) return &out[it->second];
    RawInterface raw;
    raw.info.Index = static_cast<int>(index);
    char name[IF_NAMESIZE] = {};
    raw.info.Name = if_indextoname(index, name) != nullptr ? name : ifa->ifa_name;
    raw.info.Flags = ConvertFlags(ifa->ifa_flags);
    if (ioctlSocket >= 0) {
      ifreq req{};
      std::strncpy(req.ifr_name, raw.info.Name.c_str(), IF_NAMESIZE - 1);
      if (ioctl(ioctlSocket, SIOCGIFMTU, &req) == 0) raw.info.MTU = req.ifr_mtu;
    }
    byIndex.emplace(index, out.size());
    out.push_back(std::move(raw));
    return &out.back();
  };

  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    RawInterface* entry = entryFor(ifa);
    if (entry == nullptr || ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      entry->info.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      entry->info.Flags = ConvertFlags(ifa->ifa_flags);
      continue;
    }
    auto ip = SockaddrIp(ifa->ifa_addr);
    if (!ip) continue;
    entry->addresses.push_back({*ip, SockaddrMask(ifa->ifa_netmask, family)});
  }
  if (ioctlSocket >= 0) ::close(ioctlSocket);
  freeifaddrs(list);
  return out;
}

void SetSource(Source source) {
  Holder& h = TheHolder();
  std::lock_guard lock(h.mu);
  h.source = std::move(source);
  h.valid = false;
  h.result.reset();
}

}  // namespace detail

}  // namespace tessik::iface
