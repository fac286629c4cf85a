#pragma once
// The engine's DNS resolver: answers from its cache when it can; otherwise identical
// concurrent questions share one upstream exchange, which picks its upstreams by the
// nameserver policy, the fallback rules or the main list and asks every upstream of the set
// at once, taking the first usable answer.
//
// One `NewResolver` call builds up to four instances from the DNS settings: the main
// resolver (with policy and fallback), its bootstrap ("default") resolver, and optionally a
// proxy-server and a direct resolver. Equal nameservers anywhere in one configuration share
// one client.
//
// A resolver is shared by every task of the core; its fields are fixed after construction,
// the cache and the single-flight group lock themselves. Background work (refreshes, retries,
// exchanges whose callers gave up) keeps the instance alive until it ends, and every
// upstream exchange is bounded by the 5-second DNS time-out.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "constant/rule.h"
#include "context/context.h"
#include "dns/answer_cache.h"
#include "dns/client.h"

namespace tessik::dns {

// The DNS time-out: bounds every upstream exchange of the resolver.
inline constexpr std::chrono::seconds kDnsTimeout{5};

// One nameserver-policy entry: a domain pattern (trie syntax) or a matcher, and its servers.
struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds; 0 means 100
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
};

// One entry of a built policy list: the upstreams for a name, empty when it does not apply.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<dnsClientPtr> Match(std::string_view name) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

// What the query handler chain asks of a resolver: whole-message exchanges, and whether AAAA
// questions are passed on at all. The resolver types below implement it directly, so the chain
// calls them without an adapter in between; tests stand in their own.
class QueryResolver {
 public:
  virtual ~QueryResolver() = default;
  // `query` must stay valid until the awaited call returns; the answer belongs to the caller.
  virtual Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) = 0;
  // The answer `ExchangeContext` would give when it has it at hand (a fresh cache entry),
  // with the same effects; none when the exchange would have to wait or start work.
  virtual std::optional<Result<Msg>> ExchangeNow(const Msg& query) {
    (void)query;
    return std::nullopt;
  }
  virtual bool IPv6() const = 0;
};
using QueryResolverPtr = std::shared_ptr<QueryResolver>;

// "should have one question at least"
const Error& ErrNoQuestion();
// "all DNS requests failed"
const Error& ErrAllRequestsFailed();
// "couldn't find ip": the facade's error, so that callers recognise it whichever layer gave it.
const Error& ErrIPNotFound();
// "no ECH config found in DNS records"
const Error& ErrNoECHConfig();

class Resolver final : public resolver::Resolver,
                       public QueryResolver,
                       public std::enable_shared_from_this<Resolver> {
 public:
  Resolver() = default;

  // --- the facade's resolver interface ---
  void ClearCache() override;
  // The answer to a whole query; the answer belongs to the caller. `query` must stay valid
  // until the awaited call returns.
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  std::optional<Result<Msg>> ExchangeNow(const Msg& query) override;
  // True when the resolver has at least one main upstream: true means usable.
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(context::ContextPtr ctx, std::string host) override;

  // Whether AAAA questions are passed on by the DNS server.
  bool IPv6() const override { return ipv6_; }

  // Read access for the parts of the engine that inspect a built resolver.
  const std::vector<dnsClientPtr>& Main() const { return main_; }
  const std::vector<dnsClientPtr>& Fallback() const { return fallback_; }
  const std::vector<dnsPolicyPtr>& Policies() const { return policy_; }
  const std::shared_ptr<Resolver>& DefaultResolver() const { return defaultResolver_; }
  // Replaces the main upstreams of a resolver that is still being set up (not yet shared).
  void ReplaceMain(std::vector<dnsClientPtr> main) { main_ = std::move(main); }
  // Replaces the wall clock of the cache (tests).
  void SetClockForTest(NowFunc now) { now_ = std::move(now); }

  struct Builder;

 private:
  friend struct Builder;

  // `key` is the question's text form (`Question::String`), made once per query.
  Task<Result<Msg>> exchangeWithoutCache(context::ContextPtr ctx, const Msg& query,
                                         const std::string& key);
  Task<Result<Msg>> ipExchange(context::ContextPtr ctx, std::shared_ptr<const Msg> query);
  bool serveCached(CachedMsg& cached, const Msg& query) const;
  std::vector<dnsClientPtr> matchPolicy(const Msg& query) const;
  bool shouldOnlyQueryFallback(const Msg& query) const;
  bool shouldIPFallback(const net::IpAddr& ip) const;
  Task<Result<resolver::IpList>> lookupIP(context::ContextPtr ctx, std::string host, uint16_t type);

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6Timeout_{0};
  std::vector<dnsClientPtr> main_;
  std::vector<dnsClientPtr> fallback_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters_;
  singleflight::Group<Msg> group_;
  std::shared_ptr<dnsCache> cache_;
  std::vector<dnsPolicyPtr> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
  NowFunc now_ = [] { return WallClock::now(); };
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The main resolver with its proxy-server and direct resolvers: what is installed as the
// engine's configured resolver. Look-ups and exchanges use the main resolver;
// ClearCache and ResetConnection reach all three.
class Resolvers final : public resolver::Resolver, public QueryResolver {
 public:
  Resolvers(ResolverPtr main, ResolverPtr proxy, ResolverPtr direct)
      : main_(std::move(main)), proxy_(std::move(proxy)), direct_(std::move(direct)) {}

  void ClearCache() override;
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  std::optional<Result<Msg>> ExchangeNow(const Msg& query) override;
  bool Invalid() const override { return main_ && main_->Invalid(); }
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(context::ContextPtr ctx, std::string host) override;
  // The main resolver's: whether AAAA questions are passed on by the DNS server.
  bool IPv6() const override { return main_ && main_->IPv6(); }

  const ResolverPtr& Main() const { return main_; }
  const ResolverPtr& ProxyResolver() const { return proxy_; }
  const ResolverPtr& DirectResolver() const { return direct_; }

 private:
  ResolverPtr main_, proxy_, direct_;
};

struct NewResolverResult {
  ResolverPtr main;
  ResolverPtr proxyServer;  // none when ProxyServer is empty
  ResolverPtr direct;       // none when DirectServer is empty
};
NewResolverResult NewResolver(const Config& config);

// Asks every client at once and gives the first usable answer, and whether it may be cached
// (not when an rcode pseudo-upstream answered). Also used by the system and DHCP upstreams.
struct BatchResult {
  Msg msg;
  bool cacheable = true;
};
Task<Result<BatchResult>> batchExchange(context::ContextPtr ctx, std::vector<dnsClientPtr> clients,
                                        const Msg& query);

}  // namespace tessik::dns
