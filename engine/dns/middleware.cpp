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
      if (found.found && found.ok) {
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
            if (mapping) mapping->SetWithExpire(v, host, expire);
          }
        }
        ctx.SetType(context::DNSTypeHost);
        MakeAnswer(msg, r);
        co_return msg;
      }
      if (found.found && !found.ok && found.isDomain && q.qtype != dnsmsg::TypeCNAME) {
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
  return [=](Handler next) -> Handler {
    return [skipper, pool, pool6, ttl, next = std::move(next)](context::DNSContext& ctx,
                                                               const Msg& r) -> Task<Result<Msg>> {
      const auto& q = r.question.front();
      const std::string host = msgToDomain(r);
      if (skipper) {
        bool skip = skipper->HasRules() ? co_await skipper->ShouldSkipped(host)
                                        : skipper->ShouldSkippedByHost(host);
        if (skip) co_return co_await next(ctx, r);
      }
      dnsmsg::RR rr;
      switch (q.qtype) {
        case dnsmsg::TypeA:
          if (!pool) co_return handleMsgWithEmptyAnswer(r);
          rr = dnsmsg::NewA(q.name, ttl, pool->Lookup(host));
          break;
        case dnsmsg::TypeAAAA:
          if (!pool6) co_return handleMsgWithEmptyAnswer(r);
          rr = dnsmsg::NewAAAA(q.name, ttl, pool6->Lookup(host));
          break;
        case dnsmsg::TypeSVCB:
        case dnsmsg::TypeHTTPS:
          co_return handleMsgWithEmptyAnswer(r);
        default:
          co_return co_await next(ctx, r);
      }
      Msg msg = r;
      msg.answer.clear();
      msg.answer.push_back(std::move(rr));
      ctx.SetType(context::DNSTypeFakeIP);
      setMsgTTL(msg, ttl);
      MakeAnswer(msg, r);
      co_return msg;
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
      if (!result || !mapping) co_return result;
      const std::string host = msgToDomain(r);
      const auto now = std::chrono::system_clock::now();
      for (const auto& rr : result->answer) {
        if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
        auto ip = dnsmsg::DecodeAddr(rr);
        if (!ip) continue;
        net::IpAddr v = ip->Unmap();
        if (!net::IsGlobalUnicast(v)) continue;
        uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
        mapping->SetWithExpire(v, host, now + std::chrono::seconds(ttl));
      }
      co_return result;
    };
  };
}

Handler withResolver(QueryResolverPtr resolver) {
  return [resolver = std::move(resolver)](context::DNSContext& ctx,
                                          const Msg& r) -> Task<Result<Msg>> {
    ctx.SetType(context::DNSTypeRaw);
    const auto& q = r.question.front();
    if (q.qtype == dnsmsg::TypeAAAA && !resolver->IPv6()) co_return handleMsgWithEmptyAnswer(r);
    auto result = co_await resolver->ExchangeContext(ctx.Context(), r);
    if (!result) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", q.String(), result.error());
      co_return result;
    }
    uint16_t rcode = result->rcode;
    result->SetRcode(r, rcode);
    result->authoritative = true;
    co_return result;
  };
}

Handler newHandler(QueryResolverPtr resolver, const ResolverEnhancerPtr& enhancer,
                   HostsSearch hosts) {
  std::vector<Middleware> middlewares;
  if (enhancer->UseHosts())
    middlewares.push_back(withHosts(std::move(hosts), enhancer->GetMapping()));
  if (enhancer->Mode() == constant::DNSMode::FakeIP) {
    middlewares.push_back(withFakeIP(enhancer->FakeIPSkipper(), enhancer->FakeIPPool(),
                                     enhancer->FakeIPPool6(), enhancer->FakeIPTTL()));
  }
  if (enhancer->Mode() != constant::DNSMode::Normal) {
    middlewares.push_back(withMapping(enhancer->GetMapping()));
  }
  return compose(middlewares, withResolver(std::move(resolver)));
}

}  // namespace tessik::dns
