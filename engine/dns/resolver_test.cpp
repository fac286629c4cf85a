#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "common/net/socket_conn.h"
#include "common/observable/observable.h"
#include "common/sync/latch.h"
#include "component/resolver/facade.h"
#include "log/log.h"
#include "testing/dns_peers.h"

namespace tessik::dns::resolver_test {
namespace {

using namespace std::chrono_literals;

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

Msg Query(std::string_view name, uint16_t type) {
  Msg m;
  m.SetQuestion(name, type);
  return m;
}

NameServer Udp(const std::string& addr) {
  NameServer s;
  s.Net = "udp";
  s.Addr = addr;
  return s;
}

NameServer RCode(const std::string& name) {
  NameServer s;
  s.Net = "rcode";
  s.Addr = name;
  return s;
}

class PrefixMatcher final : public constant::IpMatcher {
 public:
  explicit PrefixMatcher(net::Prefix p) : prefix_(std::move(p)) {}
  bool MatchIp(const net::IpAddr& ip) const override { return prefix_.Contains(ip); }

 private:
  net::Prefix prefix_;
};

class SuffixMatcher final : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string suffix) : suffix_(std::move(suffix)) {}
  bool MatchDomain(std::string_view domain) const override { return domain.ends_with(suffix_); }

 private:
  std::string suffix_;
};

// A fake wall clock that the test moves.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> millis =
      std::make_shared<std::atomic<int64_t>>(int64_t{1'700'000'000} * 1000);
  NowFunc Func() const {
    return [m = millis] { return WallClock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void Advance(std::chrono::milliseconds d) { millis->fetch_add(d.count()); }
};

// Counts the debug lines that contain `needle` while it lives.
class LogCounter {
 public:
  explicit LogCounter(std::string needle) : needle_(std::move(needle)), sub_(log::Subscribe()) {}
  ~LogCounter() { log::UnSubscribe(sub_); }
  int Count() {
    while (auto event = sub_->TryPop()) {
      if (event->Payload.find(needle_) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::string needle_;
  log::Subscription sub_;
  int count_ = 0;
};

#define START_DNSMASQ(var, ...)                                    \
  std::string var##Why;                                            \
  auto var = testing::DnsmasqPeer::Start({__VA_ARGS__}, var##Why); \
  if (!var) GTEST_SKIP() << var##Why

TEST(DnsResolver, LookupIPGivesIPv4ThenIPv6) {
  START_DNSMASQ(peer, "--local-ttl=60", "--address=/a.test/192.0.2.1",
                "--address=/a.test/2001:db8::1");
  Config config;
  config.Main = {Udp(peer->Addr())};
  config.IPv6 = true;
  config.IPv6Timeout = 2000;
  auto r = NewResolver(config).main;
  auto ips = Await(r->LookupIP(context::Background(), "a.test"));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.1");
  EXPECT_EQ((*ips)[1].String(), "2001:db8::1");
}

TEST(DnsResolver, CacheHitCountsTtlDownInWholeSecondsThenRefreshes) {
  START_DNSMASQ(peer, "--local-ttl=60", "--address=/c.test/192.0.2.2");
  Config config;
  config.Main = {Udp(peer->Addr())};
  auto r = NewResolver(config).main;
  FakeClock clock;
  r->SetClockForTest(clock.Func());
  Msg q = Query("c.test.", dnsmsg::TypeA);
  // At hand: only a fresh entry, the same answer as the exchange's; nothing else starts.
  EXPECT_FALSE(r->ExchangeNow(q));

  auto first = Await(r->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->answer.size(), 1u);
  EXPECT_EQ(first->answer[0].ttl, 60u);

  clock.Advance(3500ms);
  auto second = Await(r->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->answer[0].ttl, 56u);
  EXPECT_EQ(peer->QueryCount("A", "c.test"), 1);
  auto now = r->ExchangeNow(q);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(*(**now).Pack(), *second->Pack());

  clock.Advance(60s);
  EXPECT_FALSE(r->ExchangeNow(q));
  EXPECT_EQ(peer->QueryCount("A", "c.test"), 1);
  auto stale = Await(r->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->answer[0].ttl, 1u);
  // The expired answer is served at once and one background exchange refreshes it.
  EXPECT_TRUE(testing::WaitUntil([&] { return peer->QueryCount("A", "c.test") == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->QueryCount("A", "c.test"), 2);
}

TEST(DnsResolver, ConcurrentIdenticalQuestionsShareOneUpstreamExchange) {
  START_DNSMASQ(peer, "--local-ttl=60", "--address=/sf.test/192.0.2.3");
  Config config;
  config.Main = {Udp(peer->Addr())};
  auto r = NewResolver(config).main;
  constexpr int kCallers = 50;
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto distinct = std::make_shared<std::atomic<int>>(0);
  auto all = [r, answered, distinct]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto latch = std::make_shared<sync::Latch>(50);
    auto query = std::make_shared<const Msg>(Query("sf.test.", dnsmsg::TypeA));
    auto firstAnswer = std::make_shared<const Msg*>(nullptr);
    for (int i = 0; i < 50; ++i) {
      // Every caller starts before the first exchange can finish: they run in order on
      // this worker, ahead of the exchange task that the first of them starts.
      auto one = [r, latch, query, answered, distinct, firstAnswer]() -> Task<void> {
        auto reply = co_await r->ExchangeContext(context::Background(), *query);
        if (reply && reply->answer.size() == 1) answered->fetch_add(1);
        distinct->fetch_add(1);
        latch->CountDown();
      };
      Spawn(executor, std::move(one));
    }
    co_await latch->Wait();
  };
  Await(all());
  EXPECT_EQ(answered->load(), kCallers);
  EXPECT_EQ(peer->QueryCount("A", "sf.test"), 1);
}

TEST(DnsResolver, FallbackFilterPolicyAndNonAddressQuestions) {
  START_DNSMASQ(primary, "--local-ttl=60", "--address=/x.test/198.51.100.1",
                "--address=/y.test/192.0.2.7", "--txt-record=x.test,primary",
                "--address=/corp.test/192.0.2.50");
  START_DNSMASQ(secondary, "--local-ttl=60", "--address=/x.test/203.0.113.1",
                "--address=/y.test/203.0.113.2", "--txt-record=x.test,secondary",
                "--address=/corp.test/203.0.113.50");
  Config config;
  config.Main = {Udp(primary->Addr())};
  config.Fallback = {Udp(secondary->Addr())};
  config.FallbackIPFilter = {
      std::make_shared<PrefixMatcher>(net::Prefix{*net::IpAddr::Parse("198.51.100.0"), 24})};
  Policy corp;
  corp.Domain = "+.corp.test";
  corp.NameServers = {Udp(secondary->Addr())};
  config.Policy = {corp};
  auto r = NewResolver(config).main;
  auto ctx = context::Background();

  // An answer inside the filtered range sends the question to the fallback.
  auto x = Await(r->LookupIPv4(ctx, "x.test"));
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->front().String(), "203.0.113.1");
  // An answer outside it stands.
  auto y = Await(r->LookupIPv4(ctx, "y.test"));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->front().String(), "192.0.2.7");
  EXPECT_EQ(secondary->QueryCount("A", "y.test"), 0);

  // A TXT question goes to the main upstreams only.
  auto txt = Await(r->ExchangeContext(ctx, Query("x.test.", dnsmsg::TypeTXT)));
  ASSERT_TRUE(txt);
  EXPECT_EQ(primary->QueryCount("TXT", "x.test"), 1);
  EXPECT_EQ(secondary->QueryCount("TXT", "x.test"), 0);

  // The policy covers the name and its subdomains, and only its server is asked.
  for (const char* name : {"corp.test", "a.corp.test"}) {
    auto ips = Await(r->LookupIPv4(ctx, name));
    ASSERT_TRUE(ips) << name;
    EXPECT_EQ(ips->front().String(), "203.0.113.50") << name;
    EXPECT_EQ(primary->QueryCount("A", name), 0) << name;
  }
}

TEST(DnsResolver, FallbackDomainFilterSkipsMainForAddressQuestionsOnly) {
  START_DNSMASQ(primary, "--local-ttl=60", "--address=/only.fb/192.0.2.9",
                "--txt-record=only.fb,primary");
  START_DNSMASQ(secondary, "--local-ttl=60", "--address=/only.fb/203.0.113.9",
                "--txt-record=only.fb,secondary");
  Config config;
  config.Main = {Udp(primary->Addr())};
  config.Fallback = {Udp(secondary->Addr())};
  config.FallbackDomainFilter = {std::make_shared<SuffixMatcher>(".fb")};
  auto r = NewResolver(config).main;
  auto ips = Await(r->LookupIPv4(context::Background(), "only.fb"));
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->front().String(), "203.0.113.9");
  EXPECT_EQ(primary->QueryCount("A", "only.fb"), 0);
  auto txt = Await(r->ExchangeContext(context::Background(), Query("only.fb.", dnsmsg::TypeTXT)));
  ASSERT_TRUE(txt);
  EXPECT_EQ(primary->QueryCount("TXT", "only.fb"), 1);
  EXPECT_EQ(secondary->QueryCount("TXT", "only.fb"), 0);
}

TEST(DnsResolver, RCodeUpstreamAnswersAtOnceAndServerFailureIsCachedFiveSeconds) {
  Config config;
  config.Main = {RCode("refused")};
  auto refused = NewResolver(config).main;
  Msg q = Query("r.test.", dnsmsg::TypeA);
  auto start = std::chrono::steady_clock::now();
  auto reply = Await(refused->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(reply->rcode, dnsmsg::RcodeRefused);
  EXPECT_EQ(reply->id, q.id);
  ASSERT_EQ(reply->question.size(), 1u);
  EXPECT_EQ(reply->question[0].name, "r.test.");

  config.Main = {RCode("server_failure")};
  auto failing = NewResolver(config).main;
  FakeClock clock;
  failing->SetClockForTest(clock.Func());
  LogCounter hits("[DNS] cache hit");
  auto log = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  Await(failing->ExchangeContext(context::Background(), q));
  clock.Advance(4s);
  auto cached = Await(failing->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(hits.Count(), 1);
  // A TXT answer of the pseudo-upstream is never cached.
  Msg txt = Query("r.test.", dnsmsg::TypeTXT);
  Await(failing->ExchangeContext(context::Background(), txt));
  Await(failing->ExchangeContext(context::Background(), txt));
  EXPECT_EQ(hits.Count(), 1);
  log::SetLevel(log);
}

TEST(DnsResolver, AllUpstreamsDeadGivesTheBatchError) {
  uint16_t dead = testing::FreeDnsPort();
  Config config;
  config.Main = {Udp("127.0.0.1:" + std::to_string(dead))};
  auto r = NewResolver(config).main;
  auto reply = Await(r->ExchangeContext(context::Background(), Query("dead.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Text().starts_with("all DNS requests failed, first error: "))
      << reply.error().Text();

  config.Main.clear();
  auto empty = NewResolver(config).main;
  EXPECT_FALSE(empty->Invalid());
  auto none = Await(empty->ExchangeContext(context::Background(), Query("x.", dnsmsg::TypeTXT)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "all DNS requests failed");
}

TEST(DnsResolver, SilentUpstreamHonoursTheCallersContext) {
  // A socket that never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config config;
  config.Main = {Udp("127.0.0.1:" + std::to_string(silent.local_endpoint().port()))};
  auto r = NewResolver(config).main;
  Msg q = Query("silent.test.", dnsmsg::TypeA);
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto reply = Await(r->ExchangeContext(ctx, q));
    cancel();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(Is(reply.error(), context::ErrDeadlineExceeded())) << reply.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(DnsResolver, LiteralsAndQuestionlessQueries) {
  Config config;
  config.Main = {RCode("success")};
  auto r = NewResolver(config).main;
  auto v6 = Await(r->LookupIPv6(context::Background(), "192.0.2.1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "ip version error");
  auto mapped = Await(r->LookupIPv4(context::Background(), "::ffff:192.0.2.1"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->front().String(), "192.0.2.1");
  auto none = Await(r->ExchangeContext(context::Background(), Msg()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "should have one question at least");
}

TEST(DnsResolver, EqualNameServersShareOneClient) {
  Config config;
  config.Main = {Udp("127.0.0.1:53")};
  Policy p;
  p.Domain = "+.example.test";
  p.NameServers = {Udp("127.0.0.1:53")};
  config.Policy = {p};
  auto r = NewResolver(config).main;
  ASSERT_EQ(r->Policies().size(), 1u);
  auto clients = r->Policies()[0]->Match("www.example.test");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].get(), r->Main()[0].get());
}

TEST(DnsResolver, ServesTheFacadeDirectly) {
  auto bg = context::Background();
  Config config;
  config.Main = {RCode("success")};  // every question answered at once, without records
  auto built = NewResolver(config);
  resolver::ResolverPtr r =
      std::make_shared<Resolvers>(built.main, built.proxyServer, built.direct);
  ASSERT_TRUE(r->Invalid());
  // The resolver's "couldn't find ip" is the facade's own error, so the tunnel's retry and
  // the dialer recognise it; the facade returns a look-up's error unchanged.
  auto none = Await(resolver::ResolveIPv4WithResolver(bg, "empty.test", r));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "couldn't find ip");
  EXPECT_TRUE(Is(none.error(), resolver::ErrCouldntFindIP()));
  auto reply = Await(r->ExchangeContext(bg, Query("x.test.", dnsmsg::TypeTXT)));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->rcode, dnsmsg::RcodeSuccess);
  auto ech = Await(r->ResolveECH(bg, "x.test"));
  ASSERT_FALSE(ech);
  EXPECT_EQ(ech.error().Text(), "no ECH config found in DNS records");
  // Resets reach the instance without failing; a resolver without main upstreams is unusable.
  r->ClearCache();
  r->ResetConnection();
  EXPECT_FALSE(
      std::make_shared<Resolvers>(NewResolver(Config{}).main, nullptr, nullptr)->Invalid());
}

}  // namespace
}  // namespace tessik::dns::resolver_test
