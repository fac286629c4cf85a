#include "component/resolver/resolver.h"

#include <atomic>

#include "common/net/platform_dialer.h"
#include "log/log.h"

namespace tessik::resolver {

namespace {

std::atomic<std::shared_ptr<const HostsLookup>> gHosts;
std::atomic<bool> gDisableIPv6{false};
std::atomic<bool> gIP4P{false};
std::atomic<std::shared_ptr<Resolver>> gSystem;
std::atomic<std::shared_ptr<Resolver>> gServerName;
std::atomic<std::shared_ptr<Resolver>> gDirectDial;
std::atomic<std::shared_ptr<Resolver>> gDefault;

std::optional<IpList> HostsEntry(std::string_view host) {
  auto hosts = gHosts.load();
  if (!hosts) return std::nullopt;
  auto entry = hosts->Lookup(host);
  if (!entry || entry->empty()) return std::nullopt;
  return entry;
}

IpList Filter(const IpList& list, bool want4) {
  IpList out;
  for (const auto& raw : list) {
    net::IpAddr ip = raw.Unmap();
    if (ip.Is4() == want4 && ip.IsValid()) out.push_back(ip);
  }
  return out;
}

bool Usable(const ResolverPtr& resolver) {
  return resolver != nullptr && resolver->Usable();
}

}  // namespace

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(context::ContextPtr, std::string host) {
  co_return Fail(Errorf("lookup {}: this resolver does not read HTTPS records", host));
}

const Error& ErrIPVersion() {
  static const Error& e = *new Error(Error::New("ip version error"));
  return e;
}

const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::New("ipv6 disabled"));
  return e;
}

void SetHosts(std::shared_ptr<const HostsLookup> hosts) {
  gHosts.store(std::move(hosts));
}
void SetDisableIPv6(bool disabled) {
  gDisableIPv6.store(disabled);
}
bool DisableIPv6() {
  return gDisableIPv6.load();
}
void SetIP4PEnabled(bool enabled) {
  gIP4P.store(enabled);
}
bool IP4PEnabled() {
  return gIP4P.load();
}

ResolverPtr SystemDnsResolver() {
  auto current = gSystem.load();
  if (current) return current;
  ResolverPtr made = NewSystemResolver();
  // Another thread may have installed one meanwhile; keep whichever came first.
  if (gSystem.compare_exchange_strong(current, made)) return made;
  return current;
}
void SetSystemDnsResolver(ResolverPtr resolver) {
  gSystem.store(std::move(resolver));
}
ResolverPtr ServerNameResolver() {
  return gServerName.load();
}
void SetServerNameResolver(ResolverPtr resolver) {
  gServerName.store(std::move(resolver));
}
ResolverPtr DirectDialResolver() {
  return gDirectDial.load();
}
void SetDirectDialResolver(ResolverPtr resolver) {
  gDirectDial.store(std::move(resolver));
}
ResolverPtr DefaultResolver() {
  return gDefault.load();
}
void SetDefaultResolver(ResolverPtr resolver) {
  gDefault.store(std::move(resolver));
}

Task<Result<IpList>> LookupIPWithResolver(context::ContextPtr ctx, std::string host,
                                          ResolverPtr resolver) {
  if (auto entry = HostsEntry(host)) co_return std::move(*entry);
  if (Usable(resolver)) {
    if (DisableIPv6()) co_return co_await resolver->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await resolver->LookupIP(std::move(ctx), std::move(host));
  }
  if (auto ip = net::IpAddr::Parse(host)) co_return IpList{ip->Unmap()};
  ResolverPtr system = SystemDnsResolver();
  if (DisableIPv6()) co_return co_await system->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await system->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver) {
  if (auto entry = HostsEntry(host)) {
    if (auto v4 = Filter(*entry, true); !v4.empty()) co_return v4;
  }
  if (auto ip = net::IpAddr::Parse(host)) {
    net::IpAddr plain = ip->Unmap();
    if (plain.Is4()) co_return IpList{plain};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Usable(resolver) ? resolver : SystemDnsResolver();
  co_return co_await use->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver) {
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled());
  if (auto entry = HostsEntry(host)) {
    if (auto v6 = Filter(*entry, false); !v6.empty()) co_return v6;
  }
  if (auto ip = net::IpAddr::Parse(host)) {
    if (ip->Unmap().Is6()) co_return IpList{*ip};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Usable(resolver) ? resolver : SystemDnsResolver();
  co_return co_await use->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(context::ContextPtr ctx, std::string name,
                                                          ResolverPtr resolver) {
  ResolverPtr use = Usable(resolver) ? resolver : DefaultResolver();
  if (!use) co_return Fail(Errorf("lookup {}: no resolver for HTTPS records", name));
  co_return co_await use->ResolveECH(std::move(ctx), std::move(name));
}

std::pair<net::IpAddr, std::string> LookupIP4P(const net::IpAddr& ip, std::string port) {
  if (!IP4PEnabled() || !ip.Is6()) return {ip, std::move(port)};
  const auto& b = ip.As16Array();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  net::IpAddr v4 = net::IpAddr::V4(b[12], b[13], b[14], b[15]);
  std::string newPort = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(),
               net::JoinHostPort(v4.String(), newPort));
  return {v4, std::move(newPort)};
}

}  // namespace tessik::resolver
