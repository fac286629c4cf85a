#include "dns/answer_cache.h"

#include <gtest/gtest.h>

namespace tessik::dns {
namespace {

using namespace dnsmsg;
using namespace std::chrono_literals;

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

Msg Answer(std::string_view name, uint16_t type, std::vector<uint32_t> ttls) {
  Msg m;
  m.SetQuestion(name, type);
  m.response = true;
  uint8_t i = 1;
  for (uint32_t ttl : ttls) m.answer.push_back(NewA(name, ttl, net::IpAddr::V4(192, 0, 2, i++)));
  return m;
}

// A clock at a fixed wall time plus whatever the test adds; the fraction checks that stored
// expiries drop sub-second parts.
struct FakeClock {
  WallClock::time_point now = WallClock::time_point(1700000000s) + 300ms;
};

TEST(DnsAnswerCache, TtlCountsDownInWholeSecondsThenServesStale) {
  FakeClock clock;
  auto cache = newCache("", 0);
  Msg answer = Answer("example.com.", TypeA, {300, 60, 3600});
  answer.extra.push_back(NewOPT(1232));
  putMsgToCache(*cache, answer.question[0], answer, clock.now);

  struct Step {
    std::chrono::milliseconds after;
    bool expired;
    std::vector<uint32_t> ttls;
  };
  // Stored expiry: now + 60 s with the 300 ms dropped.
  const std::vector<Step> steps = {
      {0ms, false, {299, 59, 3599}},       // 59.7 s left, cut to 59
      {700ms, false, {299, 59, 3599}},     // exactly 59 s left
      {10'000ms, false, {289, 49, 3589}},  // the others keep their distance to the smallest
      {59'700ms, false, {240, 1, 3540}},   // 0 s left shows as 1
      {60'000ms, true, {1, 1, 1}},         // expired: everything 1, refresh due
  };
  for (const auto& step : steps) {
    auto hit = getMsgFromCache(*cache, answer.question[0]);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->expire, WallClock::time_point(1700000060s));
    EXPECT_EQ(prepareCachedMsg(*hit, clock.now + step.after), step.expired);
    std::vector<uint32_t> ttls;
    for (const auto& rr : hit->msg.answer) ttls.push_back(rr.ttl);
    EXPECT_EQ(ttls, step.ttls) << step.after.count() << " ms";
    EXPECT_EQ(hit->msg.IsEdns0(), nullptr);  // OPT never comes back
  }
}

TEST(DnsAnswerCache, LifetimesAndWhatIsNotStored) {
  FakeClock clock;
  auto cache = newCache("lru", 0);
  Msg fail;
  fail.SetRcode(Answer("fail.example.", TypeA, {}), RcodeServerFailure);
  putMsgToCache(*cache, fail.question[0], fail, clock.now);
  auto hit = getMsgFromCache(*cache, fail.question[0]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->expire, WallClock::time_point(1700000005s));

  // No records at all, and a record of TTL 0: nothing stored.
  Msg empty = Answer("empty.example.", TypeA, {});
  putMsgToCache(*cache, empty.question[0], empty, clock.now);
  EXPECT_FALSE(getMsgFromCache(*cache, empty.question[0]));
  Msg zero = Answer("zero.example.", TypeA, {30, 0});
  putMsgToCache(*cache, zero.question[0], zero, clock.now);
  EXPECT_FALSE(getMsgFromCache(*cache, zero.question[0]));
  // An SOA in the authority section bounds an empty NXDOMAIN answer.
  Msg nx = Answer("nx.example.", TypeA, {});
  nx.rcode = RcodeNameError;
  nx.ns.push_back(*NewSOA("example.", 900, {"ns.example.", "h.example.", 1, 2, 3, 4, 5}));
  putMsgToCache(*cache, nx.question[0], nx, clock.now);
  ASSERT_TRUE(getMsgFromCache(*cache, nx.question[0]));
  EXPECT_EQ(getMsgFromCache(*cache, nx.question[0])->expire, WallClock::time_point(1700000900s));

  // ACME challenges: TXT never cached, A is.
  Msg acmeTxt = Answer("_acme-challenge.example.com.", TypeTXT, {});
  acmeTxt.answer.push_back(*NewTXT("_acme-challenge.example.com.", 60, {"token"}));
  putMsgToCache(*cache, acmeTxt.question[0], acmeTxt, clock.now);
  EXPECT_FALSE(getMsgFromCache(*cache, acmeTxt.question[0]));
  Msg acmeA = Answer("_acme-challenge.example.com.", TypeA, {60});
  putMsgToCache(*cache, acmeA.question[0], acmeA, clock.now);
  EXPECT_TRUE(getMsgFromCache(*cache, acmeA.question[0]));
}

TEST(DnsAnswerCache, KeysAlgorithmsAndBounds) {
  FakeClock clock;
  auto lru = newCache("LRU-or-anything", 2);
  Msg a = Answer("a.example.", TypeA, {60});
  Msg b = Answer("b.example.", TypeA, {60});
  Msg c = Answer("c.example.", TypeA, {60});
  putMsgToCache(*lru, a.question[0], a, clock.now);
  putMsgToCache(*lru, b.question[0], b, clock.now);
  ASSERT_TRUE(getMsgFromCache(*lru, a.question[0]));  // a is now the most recent
  putMsgToCache(*lru, c.question[0], c, clock.now);
  EXPECT_TRUE(getMsgFromCache(*lru, a.question[0]));
  EXPECT_FALSE(getMsgFromCache(*lru, b.question[0]));
  EXPECT_TRUE(getMsgFromCache(*lru, c.question[0]));

  // Case and class make separate entries; the key is the question's text form.
  auto cache = newCache("arc", 0);
  Msg upper = Answer("A.example.", TypeA, {60});
  putMsgToCache(*cache, upper.question[0], upper, clock.now);
  EXPECT_FALSE(getMsgFromCache(*cache, a.question[0]));
  Question chaos{"A.example.", TypeA, ClassCHAOS};
  EXPECT_FALSE(getMsgFromCache(*cache, chaos));
  EXPECT_TRUE(getMsgFromCache(*cache, upper.question[0]));
  auto [msg, expire, found] = cache->GetWithExpire(";A.example.\tIN\t A");
  EXPECT_TRUE(found);
  cache->Clear();
  EXPECT_FALSE(getMsgFromCache(*cache, upper.question[0]));

  // A stored copy is private: changing what was put or what came out changes nothing inside.
  auto fresh = newCache("", 0);
  putMsgToCache(*fresh, a.question[0], a, clock.now);
  a.answer[0].ttl = 7;
  auto hit = getMsgFromCache(*fresh, a.question[0]);
  hit->msg.answer[0].ttl = 9;
  EXPECT_EQ(getMsgFromCache(*fresh, a.question[0])->msg.answer[0].ttl, 60u);
}

TEST(DnsAnswerCache, TtlHelpers) {
  std::vector<RR> rrs = {NewA("x.", 300, Ip("192.0.2.1")), NewA("x.", 60, Ip("192.0.2.2"))};
  EXPECT_EQ(minimalTTL({&rrs[0], &rrs[1]}), 60u);
  EXPECT_EQ(minimalTTL({}), 0u);
  updateTTL(rrs, 100);  // more time left than stored: nothing rises above its stored value
  EXPECT_EQ(rrs[0].ttl, 300u);
  EXPECT_EQ(rrs[1].ttl, 60u);
  Msg m = Answer("x.", TypeA, {5});
  m.extra.push_back(NewOPT(512));
  setMsgTTL(m, 1);
  EXPECT_EQ(m.answer[0].ttl, 1u);
  EXPECT_EQ(m.extra[0].ttl, 1u);
  EXPECT_TRUE(isIPRequest({"x.", TypeCNAME, ClassINET}));
  EXPECT_FALSE(isIPRequest({"x.", TypeTXT, ClassINET}));
  EXPECT_FALSE(isIPRequest({"x.", TypeA, ClassCHAOS}));
}

}  // namespace
}  // namespace tessik::dns
