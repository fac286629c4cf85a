#include "component/resolver/facade.h"

#include <atomic>
#include <random>

#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"

namespace tessik::resolver {

namespace {

std::atomic<std::shared_ptr<const Hosts>> gConfiguredHosts;
std::atomic<std::shared_ptr<Enhancer>> gEnhancer;

std::shared_ptr<const Hosts> EmptyHosts() {
  static const auto empty =
      std::make_shared<const Hosts>(std::make_shared<const trie::DomainTrie<HostValue>>());
  return empty;
}

// The hosts table as the look-ups of the front see it: addresses only.
class HostsTableLookup final : public HostsLookup {
 public:
  explicit HostsTableLookup(std::shared_ptr<const Hosts> hosts) : hosts_(std::move(hosts)) {}
  std::optional<IpList> Lookup(std::string_view host) const override {
    auto found = hosts_->Search(host, false);
    if (!found.ok || !found.value || found.value->IsDomain) return std::nullopt;
    return found.value->IPs;
  }

 private:
  std::shared_ptr<const Hosts> hosts_;
};

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

Error NotFound(const std::string& host) {
  return Error::WithCause(ErrCouldntFindIP().Text() + ": " + host, ErrCouldntFindIP());
}

Result<net::IpAddr> Pick(const Result<IpList>& ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(NotFound(host));
  auto [v4, v6] = SortationAddr(*ips);
  const IpList& first = prefer6 ? v6 : v4;
  const IpList& second = prefer6 ? v4 : v6;
  if (!first.empty()) return first[RandomIndex(first.size())];
  return second[RandomIndex(second.size())];
}

}  // namespace

const Error& ErrCouldntFindIP() {
  static const Error& e = *new Error(Error::Sentinel("couldn't find ip"));
  return e;
}

void SetConfiguredHosts(std::shared_ptr<const Hosts> hosts) {
  if (hosts == nullptr) hosts = EmptyHosts();
  SetHosts(std::make_shared<HostsTableLookup>(hosts));
  gConfiguredHosts.store(std::move(hosts));
}

std::shared_ptr<const Hosts> ConfiguredHosts() {
  auto h = gConfiguredHosts.load();
  return h ? h : EmptyHosts();
}

void SetConfiguredEnhancer(std::shared_ptr<Enhancer> enhancer) {
  gEnhancer.store(std::move(enhancer));
}
std::shared_ptr<Enhancer> ConfiguredEnhancer() {
  return gEnhancer.load();
}

std::optional<std::string> FindHostByIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e ? e->FindHostByIP(ip) : std::nullopt;
}
bool IsFakeIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const net::IpAddr& ip) {
  auto e = gEnhancer.load();
  return e && e->IsFakeBroadcastIP(ip);
}
bool MappingEnabled() {
  auto e = gEnhancer.load();
  return e && e->MappingEnabled();
}
bool FakeIPEnabled() {
  auto e = gEnhancer.load();
  return e && e->FakeIPEnabled();
}

std::pair<IpList, IpList> SortationAddr(const IpList& ips) {
  IpList v4, v6;
  for (const auto& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) {
      v4.push_back(ip.Unmap());
    } else if (ip.Is6()) {
      v6.push_back(ip);
    }
  }
  return {std::move(v4), std::move(v6)};
}

Task<Result<net::IpAddr>> ResolveIPWithResolver(context::ContextPtr ctx, std::string host,
                                                ResolverPtr resolver) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, false);
}

Task<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(context::ContextPtr ctx, std::string host,
                                                       ResolverPtr resolver) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, true);
}

Task<Result<net::IpAddr>> ResolveIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver) {
  auto ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, false);
}

Task<Result<net::IpAddr>> ResolveIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver) {
  auto ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(resolver));
  co_return Pick(ips, host, true);
}

Task<Result<net::IpAddr>> ResolveIP(context::ContextPtr ctx, std::string host) {
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver());
}

}  // namespace tessik::resolver
