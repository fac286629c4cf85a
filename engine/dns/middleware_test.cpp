#include "dns/middleware.h"

#include <gtest/gtest.h>

#include "dns/answer_cache.h"
#include "dns/msg_util.h"

namespace tessik::dns::middleware_test {
namespace {

using namespace dnsmsg;

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

// Stands for the resolver: answers from a function and records what it was asked.
class FakeResolver : public QueryResolver {
 public:
  std::function<Result<Msg>(const Msg&)> answer = [](const Msg& q) -> Result<Msg> {
    Msg m;
    m.SetReply(q);
    m.answer.push_back(NewA(q.question[0].name, 300, Ip("93.184.216.34")));
    return m;
  };
  bool ipv6 = true;
  std::vector<Msg> seen;

  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& q) override {
    seen.push_back(q);
    co_return answer(q);
  }
  // Answers at hand only when told to (a fresh cache entry, for the chain).
  bool atHand = false;
  std::optional<Result<Msg>> ExchangeNow(const Msg& q) override {
    if (!atHand) return std::nullopt;
    seen.push_back(q);
    return answer(q);
  }
  bool IPv6() const override { return ipv6; }
};

class SuffixMatcher : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

struct Ran {
  Result<Msg> msg;
  std::string type;
};

class DnsChainTest : public ::testing::Test {
 protected:
  Ran Run(const Handler& handler, std::string_view name, uint16_t type) {
    Msg q;
    q.SetQuestion(name, type);
    return Run(handler, q);
  }
  Ran Run(const Handler& handler, const Msg& q) {
    return BlockOn(workers_.Next(), [&]() -> Task<Ran> {
      context::DNSContext ctx(context::Background());
      auto r = co_await handler(ctx, q);
      co_return Ran{std::move(r), ctx.Type()};
    }());
  }

  ResolverEnhancerPtr FakeIPEnhancer(bool ipv6, int ttl = 7, bool useHosts = false) {
    EnhancerOption o;
    o.IPv6 = ipv6;
    o.EnhancedMode = constant::DNSMode::FakeIP;
    o.Pool = std::move(*fakeip::Pool::New(*fakeip::IpNet::Parse("198.18.0.0/16"), 1000, false));
    o.Pool6 = std::move(*fakeip::Pool::New(*fakeip::IpNet::Parse("fc00::/18"), 1000, false));
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<SuffixMatcher>(".lan"));
    o.FakeIPSkipper = skipper;
    o.FakeIPTTL = ttl;
    o.UseHosts = useHosts;
    return NewEnhancer(o);
  }

  Workers workers_{1};
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(DnsChainTest, FakeIPAnswersAndSkippedNamesGoUpstream) {
  auto enhancer = FakeIPEnhancer(false);
  auto handler = newHandler(resolver_, enhancer);

  Msg q;
  q.SetQuestion("Example.COM.", TypeA);
  q.extra.push_back(NewOPT(1232));
  auto a = Run(handler, q);
  ASSERT_TRUE(a.msg);
  EXPECT_EQ(a.type, "fakeip");
  EXPECT_EQ(a.msg->id, q.id);
  EXPECT_TRUE(a.msg->response && a.msg->authoritative && a.msg->recursionAvailable);
  ASSERT_EQ(a.msg->answer.size(), 1u);
  EXPECT_EQ(a.msg->answer[0].String(), "Example.COM.\t7\tIN\tA\t198.18.0.4");
  EXPECT_EQ(a.msg->extra.size(), 1u);  // the query's OPT record comes back
  EXPECT_EQ(a.msg->extra[0].ttl, 7u);
  EXPECT_EQ(Run(handler, "second.example.", TypeA).msg->answer[0].DataString(), "198.18.0.5");
  EXPECT_EQ(Run(handler, "example.com.", TypeA).msg->answer[0].DataString(), "198.18.0.4");
  EXPECT_TRUE(resolver_->seen.empty());
  EXPECT_EQ(enhancer->FindHostByIP(Ip("198.18.0.4")), "example.com");

  // IPv6 off: no IPv6 pool, so AAAA gets an empty success; HTTPS is always empty.
  for (uint16_t type : {TypeAAAA, TypeHTTPS, TypeSVCB}) {
    auto r = Run(handler, "example.com.", type);
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->rcode, RcodeSuccess);
    EXPECT_TRUE(r.msg->answer.empty());
    EXPECT_TRUE(r.msg->authoritative);
    EXPECT_EQ(r.type, "");
  }
  EXPECT_TRUE(resolver_->seen.empty());

  // TXT goes to the resolver; so do skipped names, whose addresses land in the mapping.
  resolver_->answer = [](const Msg& q) -> Result<Msg> {
    Msg m;
    m.SetReply(q);
    m.authoritative = false;
    if (q.question[0].qtype == TypeTXT) {
      m.answer.push_back(*NewTXT(q.question[0].name, 60, {"hello"}));
    } else {
      m.answer.push_back(*NewCNAME(q.question[0].name, 60, "real.lan."));
      m.answer.push_back(NewA("real.lan.", 0, Ip("192.168.1.20")));
      m.answer.push_back(NewA("real.lan.", 60, Ip("127.0.0.1")));
    }
    return m;
  };
  auto txt = Run(handler, "example.com.", TypeTXT);
  ASSERT_TRUE(txt.msg);
  EXPECT_EQ(txt.type, "raw");
  EXPECT_EQ(txt.msg->answer[0].DataString(), "\"hello\"");
  EXPECT_TRUE(txt.msg->authoritative);
  auto real = Run(handler, "nas.lan.", TypeA);
  ASSERT_TRUE(real.msg);
  EXPECT_EQ(real.type, "raw");
  EXPECT_EQ(real.msg->answer.size(), 3u);
  EXPECT_EQ(enhancer->FindHostByIP(Ip("192.168.1.20")), "nas.lan");
  EXPECT_FALSE(enhancer->FindHostByIP(Ip("127.0.0.1")));  // loopback is never mapped
  auto [host, expire, found] = enhancer->GetMapping()->GetWithExpire(Ip("192.168.1.20"));
  ASSERT_TRUE(found);
  auto ahead = expire - std::chrono::system_clock::now();
  EXPECT_LE(ahead, std::chrono::seconds(1));  // TTL 0 maps for 1 second
  EXPECT_GT(ahead, std::chrono::seconds(-1));
  EXPECT_EQ(resolver_->seen.size(), 2u);
}

TEST_F(DnsChainTest, FakeIPv6AndTtlFloor) {
  auto enhancer = FakeIPEnhancer(true, 0);
  auto handler = newHandler(resolver_, enhancer);
  auto r = Run(handler, "example.com.", TypeAAAA);
  ASSERT_TRUE(r.msg);
  ASSERT_EQ(r.msg->answer.size(), 1u);
  EXPECT_EQ(r.msg->answer[0].DataString(), "fc00::4");
  EXPECT_EQ(r.msg->answer[0].ttl, 1u);
  EXPECT_EQ(enhancer->FindHostByIP(Ip("fc00::4")), "example.com");
}

TEST_F(DnsChainTest, ResolverStepFlagsErrorsAndIPv6Switch) {
  EnhancerOption normal;
  auto handler = newHandler(resolver_, NewEnhancer(normal));
  resolver_->ipv6 = false;
  auto aaaa = Run(handler, "example.com.", TypeAAAA);
  ASSERT_TRUE(aaaa.msg);
  EXPECT_TRUE(aaaa.msg->answer.empty());
  EXPECT_EQ(aaaa.type, "raw");
  EXPECT_TRUE(resolver_->seen.empty());

  resolver_->answer = [](const Msg& q) -> Result<Msg> {
    Msg m;
    m.SetRcode(q, RcodeNameError);
    m.id = 999;
    m.question.clear();
    return m;
  };
  Msg q;
  q.SetQuestion("missing.example.", TypeA);
  q.checkingDisabled = true;
  auto nx = Run(handler, q);
  ASSERT_TRUE(nx.msg);
  EXPECT_EQ(nx.msg->id, q.id);
  EXPECT_EQ(nx.msg->rcode, RcodeNameError);  // the answer's rcode is kept
  EXPECT_TRUE(nx.msg->authoritative && nx.msg->checkingDisabled && nx.msg->response);
  EXPECT_EQ(nx.msg->question, q.question);

  resolver_->answer = [](const Msg&) -> Result<Msg> { return Fail("all DNS requests failed"); };
  auto failed = Run(handler, "x.example.", TypeA);
  ASSERT_FALSE(failed.msg);
  EXPECT_EQ(failed.msg.error().Text(), "all DNS requests failed");
}

TEST_F(DnsChainTest, HostsAnswersAndAliases) {
  HostsSearch hosts = [](std::string_view name, bool wantDomain) {
    HostsResult r;
    if (name == "two.example" && !wantDomain) {
      r = {true, true, false, {Ip("192.0.2.1"), Ip("192.0.2.2"), Ip("2001:db8::9")}, ""};
    } else if (name == "alias.example") {
      r = {true, wantDomain, true, {}, "outside.example"};
    }
    return r;
  };
  EnhancerOption o;
  o.EnhancedMode = constant::DNSMode::Mapping;
  o.UseHosts = true;
  auto enhancer = NewEnhancer(o);
  auto handler = newHandler(resolver_, enhancer, hosts);

  auto a = Run(handler, "two.example.", TypeA);
  ASSERT_TRUE(a.msg);
  EXPECT_EQ(a.type, "host");
  ASSERT_EQ(a.msg->answer.size(), 2u);
  EXPECT_EQ(a.msg->answer[0].String(), "two.example.\t10\tIN\tA\t192.0.2.1");
  EXPECT_EQ(a.msg->answer[1].String(), "two.example.\t10\tIN\tA\t192.0.2.2");
  EXPECT_TRUE(a.msg->authoritative && a.msg->recursionAvailable);
  EXPECT_EQ(enhancer->FindHostByIP(Ip("192.0.2.2")), "two.example");
  auto aaaa = Run(handler, "two.example.", TypeAAAA);
  ASSERT_TRUE(aaaa.msg);
  ASSERT_EQ(aaaa.msg->answer.size(), 1u);
  EXPECT_EQ(aaaa.msg->answer[0].DataString(), "2001:db8::9");

  auto cname = Run(handler, "alias.example.", TypeCNAME);
  ASSERT_TRUE(cname.msg);
  EXPECT_EQ(cname.msg->answer[0].String(), "alias.example.\t10\tIN\tCNAME\toutside.example.");

  Msg q;
  q.SetQuestion("alias.example.", TypeA);
  auto viaAlias = Run(handler, q);
  ASSERT_TRUE(viaAlias.msg);
  ASSERT_EQ(resolver_->seen.size(), 1u);
  EXPECT_EQ(resolver_->seen[0].question[0].name, "outside.example.");
  EXPECT_EQ(viaAlias.msg->id, q.id);
  EXPECT_EQ(viaAlias.msg->question, q.question);
  ASSERT_EQ(viaAlias.msg->answer.size(), 2u);
  EXPECT_EQ(viaAlias.msg->answer[0].String(), "alias.example.\t10\tIN\tCNAME\toutside.example.");
  EXPECT_EQ(viaAlias.msg->answer[1].Name(), "outside.example.");
}

// The at-hand chain gives the waiting chain's answer, packed byte for byte, with the same
// effects on the mapping; where one step would wait it gives none.
TEST_F(DnsChainTest, AtHandChainMatchesWaitingChain) {
  HostsSearch hosts = [](std::string_view name, bool wantDomain) {
    HostsResult r;
    if (name == "host.example" && !wantDomain) {
      r = {true, true, false, {Ip("192.0.2.1"), Ip("2001:db8::9")}, ""};
    } else if (name == "alias.example") {
      r = {true, wantDomain, true, {}, "outside.example"};
    }
    return r;
  };
  struct Case {
    const char* name;
    uint16_t type;
    bool resolverAtHand;
    bool resolverIPv6;
    bool answered;  // at hand
  };
  const Case cases[] = {
      {"a.example.", TypeA, false, true, true},            // fake IP
      {"a.example.", TypeAAAA, false, true, true},         // fake IPv6
      {"a.example.", TypeHTTPS, false, true, true},        // empty answer
      {"host.example.", TypeA, false, true, true},         // hosts
      {"host.example.", TypeAAAA, false, true, true},      // hosts
      {"alias.example.", TypeCNAME, false, true, true},    // hosts alias asked as such
      {"alias.example.", TypeA, true, true, false},        // alias: upstream for the target
      {"x.lan.", TypeA, true, true, true},                 // skipped, cache hit
      {"x.lan.", TypeA, false, true, false},               // skipped, upstream
      {"x.lan.", TypeAAAA, false, false, true},            // AAAA switched off
      {"a.example.", TypeTXT, true, true, true},           // other types: cache hit
      {"a.example.", TypeTXT, false, true, false},         // other types: upstream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeString(c.type));
    auto enhancer = FakeIPEnhancer(true, 7, true);
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answer = [](const Msg& q) -> Result<Msg> {
      Msg m;
      m.SetReply(q);
      m.rcode = RcodeNameError;
      m.answer.push_back(NewA(q.question[0].name, 300, Ip("93.184.216.34")));
      return m;
    };
    resolver->atHand = c.resolverAtHand;
    resolver->ipv6 = c.resolverIPv6;
    auto handler = newHandler(resolver, enhancer, hosts);
    const NowHandler* now = nowHandlerOf(handler);
    ASSERT_NE(now, nullptr);
    Msg q;
    q.SetQuestion(c.name, c.type);
    q.id = 4242;
    context::DNSContext ctx(context::Background());
    auto atHand = (*now)(ctx, q);
    ASSERT_EQ(atHand.has_value(), c.answered);
    if (!atHand) continue;
    const std::string type = ctx.Type();
    auto mapped = enhancer->FindHostByIP(Ip("93.184.216.34"));
    enhancer->GetMapping()->Clear();
    auto waited = Run(handler, q);
    ASSERT_EQ(atHand->has_value(), waited.msg.has_value());
    ASSERT_TRUE(waited.msg);
    EXPECT_EQ(type, waited.type);
    EXPECT_EQ(mapped, enhancer->FindHostByIP(Ip("93.184.216.34")));
    (**atHand).compress = waited.msg->compress = true;
    EXPECT_EQ(*(**atHand).Pack(), *waited.msg->Pack());
  }
  EXPECT_EQ(nowHandlerOf(withResolver(resolver_)), nullptr);
}

TEST_F(DnsChainTest, EnhancerQueriesAndPatch) {
  auto enhancer = FakeIPEnhancer(true);
  EXPECT_TRUE(enhancer->FakeIPEnabled());
  EXPECT_TRUE(enhancer->MappingEnabled());
  EXPECT_FALSE(enhancer->IsFakeIP(Ip("198.18.0.1")));  // gateway
  EXPECT_TRUE(enhancer->IsFakeIP(Ip("198.18.0.2")));
  EXPECT_TRUE(enhancer->IsFakeIP(Ip("::ffff:198.18.3.3")));
  EXPECT_FALSE(enhancer->IsFakeIP(Ip("198.18.255.255")));
  EXPECT_TRUE(enhancer->IsFakeBroadcastIP(Ip("198.18.255.255")));
  EXPECT_FALSE(enhancer->IsFakeBroadcastIP(Ip("198.18.255.254")));
  EXPECT_TRUE(enhancer->IsFakeIP(Ip("fc00::5")));
  EXPECT_FALSE(enhancer->IsFakeIP(Ip("10.0.0.1")));

  EnhancerOption redir;
  redir.EnhancedMode = constant::DNSMode::Mapping;
  redir.Pool = enhancer->FakeIPPool();
  auto mapping = NewEnhancer(redir);
  EXPECT_FALSE(mapping->IsFakeIP(Ip("198.18.0.2")));
  EXPECT_FALSE(mapping->IsFakeBroadcastIP(Ip("198.18.255.255")));
  EXPECT_TRUE(mapping->MappingEnabled());
  EXPECT_FALSE(NewEnhancer(EnhancerOption{})->MappingEnabled());

  // A re-applied configuration keeps the names handed out and mapped before.
  enhancer->FakeIPPool()->Lookup("kept.example");
  enhancer->GetMapping()->Set(Ip("203.0.113.5"), "mapped.example");
  auto next = FakeIPEnhancer(true);
  next->PatchFrom(*enhancer);
  EXPECT_EQ(next->FindHostByIP(Ip("198.18.0.4")), "kept.example");
  EXPECT_EQ(next->FindHostByIP(Ip("203.0.113.5")), "mapped.example");
  auto handler = newHandler(resolver_, next);
  EXPECT_EQ(Run(handler, "kept.example.", TypeA).msg->answer[0].DataString(), "198.18.0.4");
  ASSERT_TRUE(next->FlushFakeIP());
  EXPECT_FALSE(next->FindHostByIP(Ip("198.18.0.4")));
}

}  // namespace
}  // namespace tessik::dns::middleware_test
