#include "adapter/inbound/access.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "constant/metadata.h"

namespace tessik::inbound {

namespace {

using PrefixList = std::shared_ptr<const std::vector<net::Prefix>>;

struct Lists {
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> skipAuth{std::make_shared<const std::vector<net::Prefix>>()};
  // Moves after every replacement, so a thread's copies of the lists are taken again.
  std::atomic<uint64_t> version{0};
};

Lists& lists() {
  static Lists* l = new Lists();  // read by accept loops until the process ends
  return *l;
}

void Store(std::atomic<PrefixList>& list, std::vector<net::Prefix> prefixes) {
  list.store(std::make_shared<const std::vector<net::Prefix>>(std::move(prefixes)));
  lists().version.fetch_add(1, std::memory_order_release);
}

std::vector<net::Prefix> Load(const std::atomic<PrefixList>& list) {
  return *list.load();
}

// This thread's copies of the lists. Every accepted connection is checked, and loading a
// shared pointer atomically takes a lock that the workers would pass between them.
struct Cached {
  uint64_t version = ~uint64_t{0};
  PrefixList allowed, disallowed, skipAuth;
};

const Cached& Current() {
  thread_local Cached cached;
  Lists& l = lists();
  uint64_t version = l.version.load(std::memory_order_acquire);
  if (cached.version != version) {
    cached.allowed = l.allowed.load();
    cached.disallowed = l.disallowed.load();
    cached.skipAuth = l.skipAuth.load();
    cached.version = version;
  }
  return cached;
}

// The remote IP as the metadata would read it: IPv4-mapped made plain, zone dropped.
std::optional<net::IpAddr> RemoteIP(const net::Addr& remote) {
  // An accepted socket's address, the usual case, without a metadata record to read it into.
  const net::Addr* raw = remote.RawAddr();
  if (remote.IsIp() && (raw == nullptr || !raw->IsValid()) && remote.Port() != 0 &&
      remote.Ip().IsValid()) {
    return remote.Ip().Unmap().WithZone("");
  }
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(remote)) return std::nullopt;
  net::IpAddr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return ip.WithZone("");
}

bool Matches(const PrefixList& prefixes, const net::IpAddr& ip) {
  return std::any_of(prefixes->begin(), prefixes->end(),
                     [&](const net::Prefix& p) { return p.Contains(ip); });
}

}  // namespace

void SetAllowedIPs(std::vector<net::Prefix> prefixes) {
  Store(lists().allowed, std::move(prefixes));
}
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes) {
  Store(lists().disallowed, std::move(prefixes));
}
void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes) {
  Store(lists().skipAuth, std::move(prefixes));
}
std::vector<net::Prefix> AllowedIPs() {
  return Load(lists().allowed);
}
std::vector<net::Prefix> DisAllowedIPs() {
  return Load(lists().disallowed);
}
std::vector<net::Prefix> SkipAuthPrefixes() {
  return Load(lists().skipAuth);
}

bool IsRemoteAddrDisAllowed(const net::Addr& remote) {
  auto ip = RemoteIP(remote);
  if (!ip) return false;
  const Cached& current = Current();
  if (!Matches(current.allowed, *ip)) return false;
  return !Matches(current.disallowed, *ip);
}

bool SkipAuthRemoteAddr(const net::Addr& remote) {
  auto ip = RemoteIP(remote);
  return ip && Matches(Current().skipAuth, *ip);
}

}  // namespace tessik::inbound
