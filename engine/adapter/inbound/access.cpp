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
};

Lists& lists() {
  static Lists* l = new Lists();  // read by accept loops until the process ends
  return *l;
}

void Store(std::atomic<PrefixList>& list, std::vector<net::Prefix> prefixes) {
  list.store(std::make_shared<const std::vector<net::Prefix>>(std::move(prefixes)));
}

std::vector<net::Prefix> Load(const std::atomic<PrefixList>& list) {
  return *list.load();
}

// The remote IP as the metadata would read it: IPv4-mapped made plain, zone dropped.
std::optional<net::IpAddr> RemoteIP(const net::Addr& remote) {
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(remote)) return std::nullopt;
  net::IpAddr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return ip.WithZone("");
}

bool Matches(const std::atomic<PrefixList>& list, const net::IpAddr& ip) {
  PrefixList prefixes = list.load();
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
  if (!Matches(lists().allowed, *ip)) return false;
  return !Matches(lists().disallowed, *ip);
}

bool SkipAuthRemoteAddr(const net::Addr& remote) {
  auto ip = RemoteIP(remote);
  return ip && Matches(lists().skipAuth, *ip);
}

}  // namespace tessik::inbound
