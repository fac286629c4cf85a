#include "component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/net/host_port.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "log/log.h"

namespace tessik::resolver {

namespace {

std::atomic<std::shared_ptr<Resolver>> gConfigured;
std::atomic<std::shared_ptr<Resolver>> gProxyServer;
std::atomic<std::shared_ptr<Resolver>> gDirectDial;
std::atomic<std::shared_ptr<Resolver>> gSystem;
std::atomic<SystemResolverFactory> gSystemFactory{nullptr};
std::atomic<bool> gIPv6Disabled{true};
std::atomic<bool> gSystemHostsEnabled{false};
std::atomic<bool> gIP4P{false};

// The addresses of the configured hosts entry for `host`, when it has addresses.
std::optional<IpList> HostsEntry(std::string_view host) {
  auto found = ConfiguredHosts()->Search(host, false);
  if (!found.ok || !found.value || found.value->IsDomain || found.value->IPs.empty()) {
    return std::nullopt;
  }
  return std::move(found.value->IPs);
}

IpList OfFamily(const IpList& list, bool want4) {
  IpList out;
  for (const auto& raw : list) {
    net::IpAddr ip = raw.Unmap();
    if (ip.IsValid() && ip.Is4() == want4) out.push_back(ip);
  }
  return out;
}

bool Usable(const ResolverPtr& resolver) {
  return resolver != nullptr && resolver->Invalid();
}

// The given resolver when usable, else the system resolver; none only when no system
// resolver exists in this program.
ResolverPtr Pick(const ResolverPtr& resolver) {
  return Usable(resolver) ? resolver : SystemDnsResolver();
}

Error NoSystemResolver(const std::string& host) {
  return Errorf("lookup {}: no system resolver", host);
}

}  // namespace

Task<Result<dnsmsg::Msg>> Resolver::ExchangeContext(context::ContextPtr, const dnsmsg::Msg&) {
  co_return Fail(Error::New("this resolver does not exchange DNS messages"));
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(context::ContextPtr, std::string host) {
  co_return Fail(Errorf("lookup {}: this resolver does not read HTTPS records", host));
}

const Error& ErrIPVersion() {
  static const Error& e = *new Error(Error::Sentinel("ip version error"));
  return e;
}
const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::Sentinel("ipv6 disabled"));
  return e;
}
const Error& ErrCouldntFindIP() {
  static const Error& e = *new Error(Error::Sentinel("couldn't find ip"));
  return e;
}

ResolverPtr ConfiguredResolver() {
  return gConfigured.load();
}
void SetConfiguredResolver(ResolverPtr resolver) {
  gConfigured.store(std::move(resolver));
}
ResolverPtr ProxyServerResolver() {
  return gProxyServer.load();
}
void SetProxyServerResolver(ResolverPtr resolver) {
  gProxyServer.store(std::move(resolver));
}
ResolverPtr DirectDialResolver() {
  return gDirectDial.load();
}
void SetDirectDialResolver(ResolverPtr resolver) {
  gDirectDial.store(std::move(resolver));
}

ResolverPtr SystemDnsResolver() {
  if (auto current = gSystem.load()) return current;
  // Built under a lock so that concurrent first look-ups share one resolver (and one cache).
  static std::mutex buildMu;
  std::lock_guard lock(buildMu);
  if (auto current = gSystem.load()) return current;
  auto factory = gSystemFactory.load();
  if (factory == nullptr) return nullptr;
  ResolverPtr made = factory();
  gSystem.store(made);
  return made;
}
void SetSystemDnsResolver(ResolverPtr resolver) {
  gSystem.store(std::move(resolver));
}
void RegisterSystemDnsResolver(SystemResolverFactory factory) {
  gSystemFactory.store(factory);
}

bool IPv6Disabled() {
  return gIPv6Disabled.load();
}
void SetIPv6Disabled(bool disabled) {
  gIPv6Disabled.store(disabled);
}
bool SystemHostsEnabled() {
  return gSystemHostsEnabled.load();
}
void SetSystemHostsEnabled(bool enabled) {
  gSystemHostsEnabled.store(enabled);
}

bool ParseBoolEnv(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool SystemHostsDisabled() {
  static const bool disabled = ParseBoolEnv(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return disabled;
}

bool IP4PEnabled() {
  return gIP4P.load();
}
void SetIP4PEnable(bool enabled) {
  gIP4P.store(enabled);
}

Task<Result<IpList>> LookupIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver) {
  if (auto entry = HostsEntry(host)) {
    if (auto v4 = OfFamily(*entry, true); !v4.empty()) co_return v4;
  }
  if (auto ip = net::IpAddr::Parse(host)) {
    net::IpAddr plain = ip->Unmap();
    if (plain.Is4()) co_return IpList{plain};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Pick(resolver);
  if (!use) co_return Fail(NoSystemResolver(host));
  co_return co_await use->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver) {
  if (IPv6Disabled()) co_return Fail(ErrIPv6Disabled());
  if (auto entry = HostsEntry(host)) {
    if (auto v6 = OfFamily(*entry, false); !v6.empty()) co_return v6;
  }
  if (auto ip = net::IpAddr::Parse(host)) {
    net::IpAddr plain = ip->Unmap();
    if (plain.Is6()) co_return IpList{plain};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Pick(resolver);
  if (!use) co_return Fail(NoSystemResolver(host));
  co_return co_await use->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPWithResolver(context::ContextPtr ctx, std::string host,
                                          ResolverPtr resolver) {
  if (auto entry = HostsEntry(host)) co_return std::move(*entry);
  if (Usable(resolver)) {
    if (IPv6Disabled()) co_return co_await resolver->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await resolver->LookupIP(std::move(ctx), std::move(host));
  }
  if (IPv6Disabled()) {
    co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(resolver));
  }
  if (auto ip = net::IpAddr::Parse(host)) co_return IpList{ip->Unmap()};
  ResolverPtr system = SystemDnsResolver();
  if (!system) co_return Fail(NoSystemResolver(host));
  co_return co_await system->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(context::ContextPtr ctx, std::string host,
                                                          ResolverPtr resolver) {
  ResolverPtr use = Pick(resolver);
  if (!use) co_return Fail(NoSystemResolver(host));
  co_return co_await use->ResolveECH(std::move(ctx), std::move(host));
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
