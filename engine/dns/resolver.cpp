#include "dns/resolver.h"

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <random>

#include "common/picker/picker.h"
#include "common/sync/channel.h"
#include "component/trie/domain.h"
#include "dns/msg_util.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

using ClientList = std::vector<dnsClientPtr>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<trie::DomainTrie<ClientList>> trie)
      : trie_(std::move(trie)) {}
  ClientList Match(std::string_view name) const override {
    if (const auto* node = trie_->Search(name)) return node->Data();
    return {};
  }

 private:
  std::shared_ptr<trie::DomainTrie<ClientList>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> matcher, ClientList clients)
      : matcher_(std::move(matcher)), dnsClients_(std::move(clients)) {}
  ClientList Match(std::string_view name) const override {
    if (matcher_ && matcher_->MatchDomain(name)) return dnsClients_;
    return {};
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  ClientList dnsClients_;
};

// "2006-01-02 15:04:05" in local time.
std::string LocalTimeText(WallClock::time_point t) {
  std::time_t seconds = WallClock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool IsContextError(const Error& err) {
  return Is(err, context::ErrCanceled()) || Is(err, context::ErrDeadlineExceeded());
}

using FlightQueue = singleflight::Group<Msg>::ResultQueue;

Task<Result<singleflight::Group<Msg>::Result>> ReceiveFlight(FlightQueue queue) {
  auto result = co_await queue->Receive();
  if (!result) co_return Fail(CanceledError());
  co_return std::move(*result);
}

Task<Result<resolver::IpList>> ReceiveList(std::shared_ptr<sync::Channel<resolver::IpList>> ch) {
  auto list = co_await ch->Receive();
  if (!list) co_return Fail(ErrIPNotFound());  // closed without a list
  co_return std::move(*list);
}

}  // namespace

const Error& ErrNoQuestion() {
  static const Error& e = *new Error(Error::Sentinel("should have one question at least"));
  return e;
}
const Error& ErrAllRequestsFailed() {
  static const Error& e = *new Error(Error::Sentinel("all DNS requests failed"));
  return e;
}
const Error& ErrIPNotFound() {
  return resolver::ErrCouldntFindIP();
}
const Error& ErrNoECHConfig() {
  static const Error& e = *new Error(Error::Sentinel("no ECH config found in DNS records"));
  return e;
}

// --- batchExchange ---

Task<Result<BatchResult>> batchExchange(context::ContextPtr ctx, ClientList clients,
                                        const Msg& queryRef) {
  auto executor = co_await asio::this_coro::executor;
  auto fastest = picker::Picker<std::shared_ptr<Msg>>::WithTimeout(executor, ctx, kDnsTimeout);
  struct Closer {
    picker::Picker<std::shared_ptr<Msg>>& p;
    ~Closer() { p.Close(); }
  } closer{fastest};
  // Tasks may outlive this call (an rcode upstream ends it early), so they share a copy.
  auto query = std::make_shared<const Msg>(queryRef);
  auto cacheable = std::make_shared<std::atomic<bool>>(true);
  std::string domain = msgToDomain(*query);
  std::string qtype = msgToQtype(*query).second;

  for (const auto& client : clients) {
    if (auto* rcode = dynamic_cast<rcodeClient*>(client.get())) {
      cacheable->store(false);
      auto reply = co_await rcode->ExchangeContext(ctx, *query);
      if (!reply) co_return Fail(reply.error());
      co_return BatchResult{std::move(*reply), false};
    }
    auto pickerCtx = fastest.Context();
    auto attempt = [client, query, cacheable, domain, qtype,
                    pickerCtx]() -> Task<Result<std::shared_ptr<Msg>>> {
      std::string address = client->Address();
      log::Debugln("[DNS] resolve {} {} from {}", domain, qtype, address);
      auto reply = co_await client->ExchangeContext(pickerCtx, *query);
      if (!reply) co_return Fail(reply.error());
      if (cacheable->load() &&
          (reply->rcode == dnsmsg::RcodeServerFailure || reply->rcode == dnsmsg::RcodeRefused)) {
        co_return Fail(Error::New("server failure: " + dnsmsg::RcodeString(reply->rcode)));
      }
      log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*reply), address);
      co_return std::make_shared<Msg>(std::move(*reply));
    };
    fastest.Launch(std::move(attempt));
  }

  auto answer = co_await fastest.Wait();
  if (!answer) {
    if (auto first = fastest.Error()) {
      co_return Fail(Error::WithCause(
          fmt::format("{}, first error: {}", ErrAllRequestsFailed().Text(), first->Text()),
          *first));
    }
    co_return Fail(ErrAllRequestsFailed());
  }
  co_return BatchResult{std::move(*answer), cacheable->load()};
}

// --- policy and fallback ---

ClientList Resolver::matchPolicy(const Msg& query) const {
  if (policy_.empty()) return {};
  std::string domain = msgToDomain(query);
  if (domain.empty()) return {};
  for (const auto& p : policy_) {
    if (auto clients = p->Match(domain); !clients.empty()) return clients;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& query) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  std::string domain = msgToDomain(query);
  if (domain.empty()) return false;
  for (const auto& filter : fallbackDomainFilters_) {
    if (filter->MatchDomain(domain)) return true;
  }
  return false;
}

bool Resolver::shouldIPFallback(const net::IpAddr& ip) const {
  for (const auto& filter : fallbackIPFilters_) {
    if (filter->MatchIp(ip)) return true;
  }
  return false;
}

Task<Result<Msg>> Resolver::ipExchange(context::ContextPtr ctx, std::shared_ptr<const Msg> query) {
  if (auto clients = matchPolicy(*query); !clients.empty()) {
    auto r = co_await batchExchange(ctx, std::move(clients), *query);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->msg);
  }
  if (shouldOnlyQueryFallback(*query)) {
    auto r = co_await batchExchange(ctx, fallback_, *query);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->msg);
  }
  auto mainResult = co_await batchExchange(ctx, main_, *query);
  if (fallback_.empty()) {
    if (!mainResult) co_return Fail(mainResult.error());
    co_return std::move(mainResult->msg);
  }
  if (mainResult) {
    auto ips = msgToIP(mainResult->msg);
    bool foreign = false;
    for (const auto& ip : ips) foreign = foreign || shouldIPFallback(ip);
    if (!ips.empty() && !foreign) co_return std::move(mainResult->msg);
  }
  auto r = co_await batchExchange(ctx, fallback_, *query);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

// --- exchanges ---

Task<Result<Msg>> Resolver::exchangeWithoutCache(context::ContextPtr ctx, const Msg& queryRef,
                                                 const std::string& key) {
  auto executor = co_await asio::this_coro::executor;
  auto query = std::make_shared<const Msg>(queryRef);
  auto failures = std::make_shared<std::atomic<int>>(0);

  auto self = shared_from_this();
  auto run = [self, query, key, failures]() -> Task<Result<Msg>> {
    auto [fresh, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
    struct Cancel {
      context::CancelFunc& fn;
      ~Cancel() { fn(); }
    } cancelOnExit{cancel};
    const dnsmsg::Question& q = query->question.front();
    Result<Msg> answer = Fail(ErrAllRequestsFailed());
    bool cacheable = true;
    if (isIPRequest(q)) {
      answer = co_await self->ipExchange(fresh, query);
    } else {
      auto clients = self->matchPolicy(*query);
      if (clients.empty()) clients = self->main_;
      auto r = co_await batchExchange(fresh, std::move(clients), *query);
      if (r) {
        cacheable = r->cacheable;
        answer = std::move(r->msg);
      } else {
        answer = Fail(r.error());
      }
    }
    if (!answer) {
      failures->fetch_add(1);
      co_return answer;
    }
    if (cacheable) putMsgToCache(*self->cache_, q, key, *answer, self->now_());
    co_return answer;
  };

  // The retry rule: a failure that nobody shared is run once more in the background while
  // fewer than 3 runs of this exchange have failed; its answer only fills the cache.
  auto retryIfDue = [self, key, run, failures,
                     executor](const singleflight::Group<Msg>::Result& r) {
    if (r.Val || r.Shared) return;
    if (failures->load() - 1 >= 3) return;
    self->group_.DoChan(executor, key, run);
  };

  FlightQueue queue = group_.DoChan(executor, key, run);
  auto result = co_await context::RunWithContext(ctx, ReceiveFlight(queue));
  if (!result) {
    // The caller has gone; a result that is already there is still taken.
    auto waiting = queue->TryReceive();
    if (!waiting) {
      auto waiter = [queue, retryIfDue]() -> Task<void> {
        auto late = co_await queue->Receive();
        if (late) retryIfDue(*late);
      };
      Spawn(executor, std::move(waiter));
      co_return Fail(result.error());
    }
    result = std::move(*waiting);
  }
  retryIfDue(*result);
  if (!result->Val) co_return Fail(result->Val.error());
  co_return std::move(*result->Val);
}

// A cache hit made ready to serve at `now`: TTLs counted down, or all 1 when the entry has
// expired; true when it has (the caller refreshes it).
bool Resolver::serveCached(CachedMsg& cached, const Msg& query) const {
  auto now = now_();
  if (log::Wanted(log::LogLevel::DEBUG)) {
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", msgToDomain(query),
                 msgToLogString(cached.msg), LocalTimeText(cached.expire));
  }
  if (cached.expire < now) {
    setMsgTTL(cached.msg, 1);
    return true;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(cached.expire - now).count();
  updateMsgTTL(cached.msg, static_cast<uint32_t>(left));
  return false;
}

std::optional<Result<Msg>> Resolver::ExchangeNow(const Msg& query) {
  if (query.question.empty()) return std::nullopt;
  auto cached = getMsgFromCache(*cache_, query.question.front().String());
  // An expired entry is served only with a refresh started beside it: that is the waiting
  // path's work.
  if (!cached || cached->expire < now_()) return std::nullopt;
  if (serveCached(*cached, query)) return std::nullopt;
  return Result<Msg>(std::move(cached->msg));
}

Task<Result<Msg>> Resolver::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  if (query.question.empty()) co_return Fail(ErrNoQuestion());
  auto executor = co_await asio::this_coro::executor;
  bool refresh = false;
  Result<Msg> answer = Fail(ErrAllRequestsFailed());
  // The answer-cache key, also the key that identical questions share one exchange under.
  std::string key = query.question.front().String();
  if (auto cached = getMsgFromCache(*cache_, key)) {
    refresh = serveCached(*cached, query);
    answer = std::move(cached->msg);
  } else {
    answer = co_await exchangeWithoutCache(ctx, query, key);
  }
  if (refresh || (!answer && IsContextError(answer.error()))) {
    auto self = shared_from_this();
    auto copy = std::make_shared<const Msg>(query);
    auto refresher = [self, copy, key = std::move(key)]() -> Task<void> {
      auto [fresh, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
      co_await self->exchangeWithoutCache(fresh, *copy, key);
      cancel();
    };
    Spawn(executor, std::move(refresher));
  }
  co_return answer;
}

// --- look-ups ---

Task<Result<resolver::IpList>> Resolver::lookupIP(context::ContextPtr ctx, std::string host,
                                                  uint16_t type) {
  if (auto ip = net::IpAddr::Parse(host)) {
    net::IpAddr plain = ip->Unmap();
    bool v4 = plain.Is4();
    if ((type == dnsmsg::TypeA && v4) || (type == dnsmsg::TypeAAAA && !v4)) {
      co_return resolver::IpList{plain};
    }
    co_return Fail(resolver::ErrIPVersion());
  }
  Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), type);
  auto answer = co_await ExchangeContext(std::move(ctx), query);
  if (!answer) co_return Fail(answer.error());
  auto ips = msgToIP(*answer);
  if (ips.empty()) co_return Fail(ErrIPNotFound());
  co_return ips;
}

Task<Result<resolver::IpList>> Resolver::LookupIP(context::ContextPtr ctx, std::string host) {
  auto executor = co_await asio::this_coro::executor;
  auto v6 = std::make_shared<sync::Channel<resolver::IpList>>(1);
  auto self = shared_from_this();
  auto aaaa = [self, ctx, host, v6]() -> Task<void> {
    auto list = co_await self->lookupIP(ctx, host, dnsmsg::TypeAAAA);
    if (list) v6->TrySend(std::move(*list));
    v6->Close();
  };
  Spawn(executor, std::move(aaaa));

  auto v4 = co_await lookupIP(ctx, host, dnsmsg::TypeA);
  auto wait = ipv6Timeout_.count() == 0 ? std::chrono::milliseconds(100) : ipv6Timeout_;
  auto [timer, stop] = context::WithTimeout(context::Background(), wait);
  auto v6list = co_await context::RunWithContext(timer, ReceiveList(v6));
  stop();
  if (!v6list && Is(v6list.error(), context::ErrDeadlineExceeded())) {
    // The wait ended first: whatever the A lookup gave, without error.
    co_return v4 ? std::move(*v4) : resolver::IpList{};
  }
  if (!v6list) {
    if (!v4) co_return Fail(ErrIPNotFound());
    co_return std::move(*v4);
  }
  if (!v4) co_return std::move(*v6list);
  resolver::IpList all = std::move(*v4);
  all.insert(all.end(), v6list->begin(), v6list->end());
  co_return all;
}

Task<Result<resolver::IpList>> Resolver::LookupIPv4(context::ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeA);
}

Task<Result<resolver::IpList>> Resolver::LookupIPv6(context::ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(context::ContextPtr ctx, std::string host) {
  Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), dnsmsg::TypeHTTPS);
  auto answer = co_await ExchangeContext(std::move(ctx), query);
  if (!answer) co_return Fail(answer.error());
  for (const auto& rr : answer->answer) {
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    auto svcb = dnsmsg::DecodeSVCB(rr);
    if (!svcb) continue;
    if (const auto* ech = svcb->Find(dnsmsg::SvcECHConfig)) co_return ech->value;
  }
  co_return Fail(ErrNoECHConfig());
}

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

// --- Resolvers ---

Task<Result<resolver::IpList>> Resolvers::LookupIP(context::ContextPtr ctx, std::string host) {
  co_return co_await main_->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<resolver::IpList>> Resolvers::LookupIPv4(context::ContextPtr ctx, std::string host) {
  co_return co_await main_->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<resolver::IpList>> Resolvers::LookupIPv6(context::ContextPtr ctx, std::string host) {
  co_return co_await main_->LookupIPv6(std::move(ctx), std::move(host));
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(context::ContextPtr ctx,
                                                         std::string host) {
  co_return co_await main_->ResolveECH(std::move(ctx), std::move(host));
}
Task<Result<Msg>> Resolvers::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  co_return co_await main_->ExchangeContext(std::move(ctx), query);
}
std::optional<Result<Msg>> Resolvers::ExchangeNow(const Msg& query) {
  return main_->ExchangeNow(query);
}
void Resolvers::ClearCache() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    if (*r) (*r)->ClearCache();
  }
}
void Resolvers::ResetConnection() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    if (*r) (*r)->ResetConnection();
  }
}

// --- construction ---

struct Resolver::Builder {
  ResolverPtr defaultResolver;
  std::vector<std::pair<NameServer, dnsClientPtr>> table;

  ClientList Clients(const std::vector<NameServer>& servers) {
    ClientList out;
    for (const auto& server : servers) {
      dnsClientPtr found;
      for (const auto& [known, client] : table) {
        if (known.Equal(server)) {
          found = client;
          break;
        }
      }
      if (!found) {
        found = transformOne(server, defaultResolver);
        if (!found) continue;
        table.emplace_back(server, found);
      }
      out.push_back(std::move(found));
    }
    return out;
  }

  std::vector<dnsPolicyPtr> Policies(const std::vector<Policy>& entries) {
    std::vector<dnsPolicyPtr> out;
    std::shared_ptr<trie::DomainTrie<ClientList>> open;
    auto closeTrie = [&] {
      if (!open) return;
      open->Optimize();
      out.push_back(std::make_shared<domainTriePolicy>(std::move(open)));
      open.reset();
    };
    for (const auto& entry : entries) {
      if (entry.Matcher) {
        closeTrie();
        out.push_back(
            std::make_shared<domainMatcherPolicy>(entry.Matcher, Clients(entry.NameServers)));
        continue;
      }
      if (!open) open = std::make_shared<trie::DomainTrie<ClientList>>();
      // An invalid pattern is dropped without a message.
      (void)open->Insert(entry.Domain, Clients(entry.NameServers));
    }
    closeTrie();
    return out;
  }

  static NewResolverResult Build(const Config& config);

  static ResolverPtr Make(const Config& c, ClientList main) {
    auto r = std::make_shared<Resolver>();
    r->ipv6_ = c.IPv6;
    r->ipv6Timeout_ = std::chrono::milliseconds(c.IPv6Timeout);
    r->main_ = std::move(main);
    r->cache_ = newCache(c.CacheAlgorithm, c.CacheMaxSize);
    return r;
  }
};

NewResolverResult Resolver::Builder::Build(const Config& config) {
  Resolver::Builder b;
  auto defaultResolver = Resolver::Builder::Make(config, transform(config.Default, nullptr));
  defaultResolver->ipv6_ = false;
  b.defaultResolver = defaultResolver;

  NewResolverResult out;
  out.main = Resolver::Builder::Make(config, b.Clients(config.Main));
  out.main->policy_ = b.Policies(config.Policy);
  out.main->defaultResolver_ = defaultResolver;

  if (!config.ProxyServer.empty()) {
    out.proxyServer = Resolver::Builder::Make(config, b.Clients(config.ProxyServer));
    out.proxyServer->policy_ = b.Policies(config.ProxyServerPolicy);
  }
  if (!config.DirectServer.empty()) {
    out.direct = Resolver::Builder::Make(config, b.Clients(config.DirectServer));
    if (config.DirectFollowPolicy) out.direct->policy_ = out.main->policy_;
  }
  if (!config.Fallback.empty()) {
    out.main->fallback_ = b.Clients(config.Fallback);
    out.main->fallbackIPFilters_ = config.FallbackIPFilter;
    out.main->fallbackDomainFilters_ = config.FallbackDomainFilter;
  }
  return out;
}

NewResolverResult NewResolver(const Config& config) {
  return Resolver::Builder::Build(config);
}

}  // namespace tessik::dns
