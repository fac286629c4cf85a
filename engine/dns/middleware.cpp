#include "dns/middleware.h"

#include <chrono>

#include "common/net/ip_kind.h"
#include "dns/answer_cache.h"
#include "dns/msg_util.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

using dnsmsg::Msg;

constexpr uint32_t kHostsTTL = 10;

// Makes `msg` the successful, authoritative reply to `query`.
void MakeAnswer(Msg& msg, const Msg& query) {
  msg.SetRcode(query, dnsmsg::RcodeSuccess);
  msg.authoritative = true;
  msg.recursionAvailable = true;
}

// Each step below is shared by the chain that may wait and by the one that answers at once,
// so both give the same answer byte for byte.

// The hosts step's answer when the hosts hold the name with a value of the wanted kind.
std::optional<Msg> HostsAnswer(const HostsResult& found, std::string_view host,
                               const MappingPtr& mapping, context::DNSContext& ctx,
                               const Msg& r) {
  if (!found.found || !found.ok) return std::nullopt;
  const auto& q = r.question.front();
  Msg msg = r;
  msg.answer.clear();
  if (q.qtype == dnsmsg::TypeCNAME) {
    auto rr = dnsmsg::NewCNAME(q.name, kHostsTTL, found.domain + ".");
    if (rr) msg.answer.push_back(std::move(*rr));
  } else {
    const auto expire = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
    for (const auto& ip : found.ips) {
      net::IpAddr v = ip.Unmap();
      if (q.qtype == dnsmsg::TypeA && v.Is4()) {
        msg.answer.push_back(dnsmsg::NewA(q.name, kHostsTTL, v));
      } else if (q.qtype == dnsmsg::TypeAAAA && v.Is6()) {
        msg.answer.push_back(dnsmsg::NewAAAA(q.name, kHostsTTL, v));
      } else {
        continue;
      }
      if (mapping) mapping->SetWithExpire(v, std::string(host), expire);
    }
  }
  ctx.SetType(context::DNSTypeHost);
  MakeAnswer(msg, r);
  return msg;
}

// An alias the hosts do not resolve: the query is answered for the alias.
bool HostsAlias(const HostsResult& found, const Msg& r) {
  return found.found && !found.ok && found.isDomain &&
         r.question.front().qtype != dnsmsg::TypeCNAME;
}

struct FakeIPConfig {
  std::shared_ptr<const fakeip::Skipper> skipper;
  std::shared_ptr<fakeip::Pool> pool, pool6;
  uint32_t ttl = 1;
};

// The fake-IP step's answer for a name the filter lets through; none for a type it passes on.
std::optional<Msg> FakeIPAnswer(const FakeIPConfig& c, std::string_view host,
                                context::DNSContext& ctx, const Msg& r) {
  const auto& q = r.question.front();
  dnsmsg::RR rr;
  switch (q.qtype) {
    case dnsmsg::TypeA:
      if (!c.pool) return handleMsgWithEmptyAnswer(r);
      rr = dnsmsg::NewA(q.name, c.ttl, c.pool->Lookup(host));
      break;
    case dnsmsg::TypeAAAA:
      if (!c.pool6) return handleMsgWithEmptyAnswer(r);
      rr = dnsmsg::NewAAAA(q.name, c.ttl, c.pool6->Lookup(host));
      break;
    case dnsmsg::TypeSVCB:
    case dnsmsg::TypeHTTPS:
      return handleMsgWithEmptyAnswer(r);
    default:
      return std::nullopt;
  }
  Msg msg = r;
  msg.answer.clear();
  msg.answer.push_back(std::move(rr));
  ctx.SetType(context::DNSTypeFakeIP);
  setMsgTTL(msg, c.ttl);
  MakeAnswer(msg, r);
  return msg;
}

// Records the global unicast addresses of an upstream answer in the mapping.
void RecordMapping(const MappingPtr& mapping, const Msg& r, const Msg& result) {
  if (!mapping) return;
  const std::string host = msgToDomain(r);
  const auto now = std::chrono::system_clock::now();
  for (const auto& rr : result.answer) {
    if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
    auto ip = dnsmsg::DecodeAddr(rr);
    if (!ip) continue;
    net::IpAddr v = ip->Unmap();
    if (!net::IsGlobalUnicast(v)) continue;
    uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    mapping->SetWithExpire(v, host, now + std::chrono::seconds(ttl));
  }
}

// The resolver step's own answer, when it gives one without asking the resolver.
std::optional<Msg> ResolverShortcut(const QueryResolver& resolver, context::DNSContext& ctx,
                                    const Msg& r) {
  ctx.SetType(context::DNSTypeRaw);
  if (r.question.front().qtype == dnsmsg::TypeAAAA && !resolver.IPv6())
    return handleMsgWithEmptyAnswer(r);
  return std::nullopt;
}

void FinishResolverAnswer(Msg& result, const Msg& r) {
  uint16_t rcode = result.rcode;
  result.SetRcode(r, rcode);
  result.authoritative = true;
}

// The steps of a chain as `newHandler` builds them.
struct ChainSteps {
  bool hosts = false;
  HostsSearch search;
  MappingPtr hostsMapping;
  bool fakeIP = false;
  FakeIPConfig fake;
  bool mapping = false;
  MappingPtr mappingTarget;
  QueryResolverPtr resolver;
};

// The at-hand chain: the same steps, each answering only what it can without a wait; none
// where one step would have to wait (a rule-based fake-IP filter, an alias in the hosts, an
// upstream exchange or an expired cache entry).
std::optional<Result<Msg>> AnswerNow(const ChainSteps& c, context::DNSContext& ctx,
                                     const Msg& r) {
  const auto& q = r.question.front();
  // Read only while `r` lives: a copy of the name would be an allocation for every answer.
  std::string_view host;
  if (c.hosts && isIPRequest(q) && c.search) {
    host = msgDomainView(r);
    HostsResult found = c.search(host, q.qtype == dnsmsg::TypeCNAME);
    if (auto msg = HostsAnswer(found, host, c.hostsMapping, ctx, r)) return std::move(*msg);
    if (HostsAlias(found, r)) return std::nullopt;
  }
  if (c.fakeIP) {
    if (host.empty()) host = msgDomainView(r);
    bool skip = false;
    if (c.fake.skipper) {
      if (c.fake.skipper->HasRules()) return std::nullopt;
      skip = c.fake.skipper->ShouldSkippedByHost(host);
    }
    if (!skip) {
      if (auto msg = FakeIPAnswer(c.fake, host, ctx, r)) return std::move(*msg);
    }
  }
  if (auto msg = ResolverShortcut(*c.resolver, ctx, r)) return std::move(*msg);
  auto result = c.resolver->ExchangeNow(r);
  if (!result) return std::nullopt;
  if (!*result) return result;
  FinishResolverAnswer(**result, r);
  if (c.mapping && isIPRequest(q)) RecordMapping(c.mappingTarget, r, **result);
  return result;
}

// What `newHandler` gives: the chain, and the at-hand chain beside it.
struct Chain {
  Handler handler;
  NowHandler now;
  Task<Result<Msg>> operator()(context::DNSContext& ctx, const Msg& r) const {
    return handler(ctx, r);
  }
};

}  // namespace

Handler compose(const std::vector<Middleware>& middlewares, Handler last) {
  Handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Middleware withHosts(HostsSearch hosts, MappingPtr mapping) {
  return [hosts = std::move(hosts), mapping = std::move(mapping)](Handler next) -> Handler {
    return [hosts, mapping, next = std::move(next)](context::DNSContext& ctx,
                                                    const Msg& r) -> Task<Result<Msg>> {
      const auto& q = r.question.front();
      if (!isIPRequest(q) || !hosts) co_return co_await next(ctx, r);
      const std::string host = msgToDomain(r);
      HostsResult found = hosts(host, q.qtype == dnsmsg::TypeCNAME);
      if (auto msg = HostsAnswer(found, host, mapping, ctx, r)) co_return std::move(*msg);
      if (HostsAlias(found, r)) {
        // An alias the hosts do not resolve: answer for the alias, under the query's question.
        Msg aliased = r;
        aliased.question.front().name = found.domain + ".";
        auto result = co_await next(ctx, aliased);
        if (result) {
          result->id = r.id;
          result->question = r.question;
          auto rr = dnsmsg::NewCNAME(q.name, kHostsTTL, found.domain + ".");
          if (rr) result->answer.insert(result->answer.begin(), std::move(*rr));
        }
        co_return result;
      }
      co_return co_await next(ctx, r);
    };
  };
}

Middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper,
                      std::shared_ptr<fakeip::Pool> pool, std::shared_ptr<fakeip::Pool> pool6,
                      uint32_t ttl) {
  FakeIPConfig config{std::move(skipper), std::move(pool), std::move(pool6), ttl};
  return [config](Handler next) -> Handler {
    return [config, next = std::move(next)](context::DNSContext& ctx,
                                            const Msg& r) -> Task<Result<Msg>> {
      const std::string host = msgToDomain(r);
      if (const auto& skipper = config.skipper) {
        bool skip = skipper->HasRules() ? co_await skipper->ShouldSkipped(host)
                                        : skipper->ShouldSkippedByHost(host);
        if (skip) co_return co_await next(ctx, r);
      }
      if (auto msg = FakeIPAnswer(config, host, ctx, r)) co_return std::move(*msg);
      co_return co_await next(ctx, r);
    };
  };
}

Middleware withMapping(MappingPtr mapping) {
  return [mapping = std::move(mapping)](Handler next) -> Handler {
    return [mapping, next = std::move(next)](context::DNSContext& ctx,
                                             const Msg& r) -> Task<Result<Msg>> {
      const auto& q = r.question.front();
      if (!isIPRequest(q)) co_return co_await next(ctx, r);
      auto result = co_await next(ctx, r);
      if (result) RecordMapping(mapping, r, *result);
      co_return result;
    };
  };
}

Handler withResolver(QueryResolverPtr resolver) {
  return [resolver = std::move(resolver)](context::DNSContext& ctx,
                                          const Msg& r) -> Task<Result<Msg>> {
    if (auto msg = ResolverShortcut(*resolver, ctx, r)) co_return std::move(*msg);
    auto result = co_await resolver->ExchangeContext(ctx.Context(), r);
    if (!result) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", r.question.front().String(),
                   result.error());
      co_return result;
    }
    FinishResolverAnswer(*result, r);
    co_return result;
  };
}

Handler newHandler(QueryResolverPtr resolver, const ResolverEnhancerPtr& enhancer,
                   HostsSearch hosts) {
  ChainSteps steps;
  std::vector<Middleware> middlewares;
  if (enhancer->UseHosts()) {
    steps.hosts = true;
    steps.search = hosts;
    steps.hostsMapping = enhancer->GetMapping();
    middlewares.push_back(withHosts(std::move(hosts), enhancer->GetMapping()));
  }
  if (enhancer->Mode() == constant::DNSMode::FakeIP) {
    steps.fakeIP = true;
    steps.fake = {enhancer->FakeIPSkipper(), enhancer->FakeIPPool(), enhancer->FakeIPPool6(),
                  enhancer->FakeIPTTL()};
    middlewares.push_back(withFakeIP(enhancer->FakeIPSkipper(), enhancer->FakeIPPool(),
                                     enhancer->FakeIPPool6(), enhancer->FakeIPTTL()));
  }
  if (enhancer->Mode() != constant::DNSMode::Normal) {
    steps.mapping = true;
    steps.mappingTarget = enhancer->GetMapping();
    middlewares.push_back(withMapping(enhancer->GetMapping()));
  }
  steps.resolver = resolver;
  Chain chain{compose(middlewares, withResolver(std::move(resolver))), {}};
  chain.now = [steps = std::move(steps)](context::DNSContext& ctx, const Msg& r) {
    return AnswerNow(steps, ctx, r);
  };
  return chain;
}

const NowHandler* nowHandlerOf(const Handler& handler) {
  const Chain* chain = handler.target<Chain>();
  return chain ? &chain->now : nullptr;
}

}  // namespace tessik::dns
