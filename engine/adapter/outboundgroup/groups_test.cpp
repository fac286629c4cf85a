// The choice of each group kind over stub members whose liveness and delays the test sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "constant/test_url.h"
#include "testing/stub_provider.h"
#include "testing/stub_proxy.h"

namespace tessik::outboundgroup::groups_test {
namespace {

using testing::StubProvider;
using testing::StubProxy;

constexpr const char* kUrl = "http://test.example/generate_204";

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

struct Members {
  std::vector<std::shared_ptr<StubProxy>> stubs;
  std::shared_ptr<StubProvider> provider;

  explicit Members(std::initializer_list<std::string> names) {
    std::vector<constant::ProxyPtr> list;
    for (const auto& n : names) {
      stubs.push_back(std::make_shared<StubProxy>(n));
      list.push_back(stubs.back());
    }
    provider = std::make_shared<StubProvider>("p", list);
  }
  StubProxy& operator[](size_t i) { return *stubs[i]; }
  // Delays in ms; 0 marks the member dead.
  void Set(std::initializer_list<int> delays) {
    size_t i = 0;
    for (int d : delays) {
      if (d == 0) {
        stubs[i]->SetDead(kUrl);
      } else {
        stubs[i]->SetDelay(kUrl, static_cast<uint16_t>(d));
      }
      ++i;
    }
  }
  void Keep(std::initializer_list<size_t> indexes) {
    std::vector<constant::ProxyPtr> list;
    for (size_t i : indexes) list.push_back(stubs[i]);
    provider->SetProxies(list);
  }
};

GroupCommonOption Option(std::string type) {
  GroupCommonOption option;
  option.Name = "G";
  option.Type = std::move(type);
  option.URL = kUrl;
  option.ExpectedStatus = "*";
  return option;
}

nlohmann::json Json(const constant::ProxyAdapter& group) {
  auto text = group.MarshalJSON();
  EXPECT_TRUE(text);
  return nlohmann::json::parse(*text);
}

TEST(Selector, FollowsThePickAndFallsBackToTheFirstMember) {
  Members m{"A", "B"};
  auto group = *NewSelector(Option("select"), {m.provider});
  EXPECT_EQ(group->Now(), "A");  // the initial COMPATIBLE is no member
  ASSERT_TRUE(Await(group->Set("B")));
  EXPECT_EQ(group->Now(), "B");
  m.Keep({0});
  EXPECT_EQ(group->Now(), "A");
  m.Keep({0, 1});
  EXPECT_EQ(group->Now(), "B");  // the pick survives an update that removed it

  auto refused = Await(group->Set("X"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "proxy not exist");
  EXPECT_EQ(group->Now(), "B");

  group->ForceSet("X");
  EXPECT_EQ(group->Now(), "A");
  auto x = std::make_shared<StubProxy>("X");
  m.provider->SetProxies({m.stubs[0], m.stubs[1], x});
  EXPECT_EQ(group->Now(), "X");
  EXPECT_EQ(group->Unwrap(constant::Metadata{}, false), x);
}

TEST(Selector, JsonUdpAndEmptyList) {
  Members m{"A"};
  auto option = Option("select");
  option.URL = constant::DefaultTestURL();
  option.DisableUDP = true;
  option.Icon = "i.png";
  auto group = *NewSelector(option, {m.provider});
  EXPECT_FALSE(group->SupportUDP());
  EXPECT_EQ(
      Json(*group).dump(),
      R"({"all":["A"],"hidden":false,"icon":"i.png","now":"A","testUrl":"","type":"Selector"})");
  auto other = *NewSelector(Option("select"), {m.provider});
  EXPECT_TRUE(other->SupportUDP());
  EXPECT_EQ(Json(*other)["testUrl"], kUrl);

  auto filtered = Option("select");
  filtered.Filter = "^nothing";
  auto empty = *NewSelector(filtered, {m.provider});
  EXPECT_EQ(empty->Now(), "COMPATIBLE");
}

TEST(URLTestGroup, ChoiceTable) {
  // Each step sets the delays (0: dead), forgets the standing choice, and reads the choice.
  struct Step {
    std::vector<int> delays;
    std::string want;
  };
  struct Case {
    const char* what;
    uint16_t tolerance;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fastest first, then a faster one replaces it",
       0,
       {{{120, 100, 80}, "N3"}, {{120, 100, 130}, "N2"}}},
      {"within tolerance the current member stays",
       50,
       {{{120, 100, 80}, "N3"},
        {{120, 100, 130}, "N3"},
        {{120, 100, 150}, "N3"},
        {{120, 100, 151}, "N2"}}},
      {"a current first member stays within tolerance",
       30,
       {{{50, 60, 70}, "N1"}, {{80, 60, 70}, "N1"}, {{91, 60, 70}, "N2"}}},
      {"ties keep the earlier member", 0, {{{100, 90, 90}, "N2"}}},
      {"all dead: the first member", 0, {{{0, 0, 0}, "N1"}}},
      {"a dead current member is replaced whatever the tolerance",
       1000,
       {{{100, 50, 200}, "N2"}, {{100, 0, 200}, "N1"}}},
      {"the first member's liveness is not looked at", 0, {{{0, 65535, 0}, "N1"}}},
  };
  for (const auto& c : cases) {
    Members m{"N1", "N2", "N3"};
    auto group = *NewURLTest(Option("url-test"), {m.provider}, {urlTestWithTolerance(c.tolerance)});
    for (const auto& step : c.steps) {
      size_t i = 0;
      for (int d : step.delays) {
        if (d == 0) {
          m[i].SetDead(kUrl);
        } else {
          m[i].SetDelay(kUrl, static_cast<uint16_t>(d));
        }
        ++i;
      }
      group->ForceSet("");
      EXPECT_EQ(group->Now(), step.want) << c.what;
    }
  }
}

TEST(URLTestGroup, ReuseFixedMemberAndMembership) {
  Members m{"A", "B", "C"};
  m.Set({100, 50, 80});
  auto group = *NewURLTest(Option("url-test"), {m.provider}, {});
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  group->SetClock([&] { return now; });
  EXPECT_EQ(group->Now(), "B");
  m.Set({100, 90, 10});
  now += std::chrono::seconds(9);
  EXPECT_EQ(group->Now(), "B");  // the choice stands for 10 s
  now += std::chrono::seconds(1);
  EXPECT_EQ(group->Now(), "C");

  // A fixed member is used while alive; dead, the fastest stands in until it lives again.
  ASSERT_TRUE(Await(group->Set("A")));
  EXPECT_EQ(group->Now(), "A");
  m.Set({0, 90, 10});
  group->ForceSet("A");
  EXPECT_EQ(group->Now(), "C");
  m.Set({100, 90, 10});
  now += std::chrono::seconds(10);
  EXPECT_EQ(group->Now(), "A");
  EXPECT_EQ(Json(*group)["fixed"], "A");
  group->ForceSet("");
  EXPECT_EQ(group->Now(), "C");

  // The current member leaves the list: the best of the rest replaces it at once.
  m.Keep({0, 1});
  group->ForceSet("");
  EXPECT_EQ(group->Now(), "B");
  auto refused = Await(group->Set("C"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "proxy not exist");
}

TEST(URLTestGroup, DelayTestUsesTheGroupsOwnUrl) {
  Members m{"A"};
  m.Set({42});
  auto group = *NewURLTest(Option("url-test"), {m.provider}, {});
  auto delays = Await(group->URLTest(context::Background(), "http://elsewhere/", {}));
  ASSERT_TRUE(delays);
  EXPECT_EQ(delays->at("A"), 42);  // the stub answers the delay set for kUrl only
}

TEST(Fallback, ChoiceTable) {
  Members m{"N1", "N2", "N3"};
  auto group = *NewFallback(Option("fallback"), {m.provider});
  m.Set({0, 50, 50});
  EXPECT_EQ(group->Now(), "N2");
  m.Set({50, 50, 50});
  EXPECT_EQ(group->Now(), "N1");
  ASSERT_TRUE(Await(group->Set("N3")));
  EXPECT_EQ(group->Now(), "N3");

  // The fixed member dies: that walk clears the fix and answers the next alive member after it;
  // the next walk follows the first-alive rule.
  ASSERT_TRUE(Await(group->Set("N2")));
  m.Set({50, 0, 50});
  EXPECT_EQ(group->Now(), "N3");
  EXPECT_EQ(group->Now(), "N1");
  EXPECT_EQ(Json(*group)["fixed"], "");

  // A fixed name outside the list: the first member, alive or not, and the fix stays.
  group->ForceSet("gone");
  m.Set({0, 50, 50});
  EXPECT_EQ(group->Now(), "N1");
  auto json = Json(*group);
  EXPECT_EQ(json["fixed"], "gone");
  EXPECT_EQ(json["now"], "N1");

  group->ForceSet("");
  m.Set({0, 0, 0});
  EXPECT_EQ(group->Now(), "N1");  // all dead
}

TEST(Fallback, SetTestsADeadMemberAndTheJsonShowsTheClearedFix) {
  Members m{"N1", "N2"};
  auto group = *NewFallback(Option("fallback"), {m.provider});
  m.Set({0, 50});
  // The stub's test fails for a dead URL; Set still succeeds and the next walk drops the fix.
  ASSERT_TRUE(Await(group->Set("N1")));
  EXPECT_EQ(m[0].tests.load(), 1);
  auto json = Json(*group);
  EXPECT_EQ(json["now"], "N2");
  EXPECT_EQ(json["fixed"], "");
  EXPECT_EQ(json["type"], "Fallback");
}

constant::Metadata Meta(std::string host, std::string src = "10.0.0.9") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SrcIP = *net::IpAddr::Parse(src);
  return m;
}

TEST(LoadBalance, SiteKeys) {
  const std::pair<constant::Metadata, std::string> cases[] = {
      {Meta("x.sample.co.uk"), "sample.co.uk"},
      {Meta("a.b.example.com"), "example.com"},
      {Meta("10.0.0.1"), "10.0.0.1"},
      {Meta("2001:db8::1"), "2001:db8::1"},
  };
  for (const auto& [meta, key] : cases) EXPECT_EQ(getKey(&meta), key) << meta.Host;
  constant::Metadata suffixOnly = Meta("co.uk");
  suffixOnly.DstIP = *net::IpAddr::Parse("192.0.2.7");
  EXPECT_EQ(getKey(&suffixOnly), "192.0.2.7");
  EXPECT_EQ(getKey(nullptr), "");
  EXPECT_EQ(getKeyWithSrcAndDst(&cases[0].first), "10.0.0.9sample.co.uk");
}

TEST(LoadBalance, JumpHashStaysInRangeAndMovesFewKeys) {
  EXPECT_EQ(jumpHash(12345, 0), 0);
  EXPECT_EQ(jumpHash(12345, 1), 0);
  int moved = 0;
  for (uint64_t key = 0; key < 1000; ++key) {
    const int32_t ten = jumpHash(key * 0x9e3779b97f4a7c15ULL, 10);
    const int32_t eleven = jumpHash(key * 0x9e3779b97f4a7c15ULL, 11);
    ASSERT_GE(ten, 0);
    ASSERT_LT(ten, 10);
    // Growing by one bucket only ever moves a key into the new bucket.
    if (ten != eleven) {
      EXPECT_EQ(eleven, 10);
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
}

TEST(LoadBalance, ConsistentHashingKeepsASiteOnOneLiveMember) {
  Members m{"N1", "N2", "N3", "N4", "N5", "N6"};
  auto group = *NewLoadBalance(Option("load-balance"), {m.provider}, "consistent-hashing");
  auto x = group->Unwrap(Meta("x.sample.co.uk"), true);
  EXPECT_EQ(group->Unwrap(Meta("y.sample.co.uk"), true), x);
  // Its member dead: another live member, the same for the whole site.
  static_cast<StubProxy&>(*x).SetDead(kUrl);
  auto moved = group->Unwrap(Meta("x.sample.co.uk"), true);
  EXPECT_NE(moved, x);
  EXPECT_TRUE(moved->AliveForTestUrl(kUrl));
  EXPECT_EQ(group->Unwrap(Meta("y.sample.co.uk"), true), moved);
  m.Set({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(group->Unwrap(Meta("x.sample.co.uk"), true)->Name(), "N1");
}

TEST(LoadBalance, RoundRobinTakesTurnsOverLiveMembers) {
  Members m{"N1", "N2", "N3"};
  auto group = *NewLoadBalance(Option("load-balance"), {m.provider}, "round-robin");
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(group->Unwrap(Meta("a.test"), true)->Name());
    // Calls without touch never move the turn.
    EXPECT_FALSE(group->IsL3Protocol(Meta("a.test")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"N1", "N2", "N3", "N1"}));
  m.Set({10, 0, 10});
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(group->Unwrap(Meta("a.test"), true)->Name());
  EXPECT_EQ(seen, (std::vector<std::string>{"N3", "N1", "N3", "N1"}));
}

TEST(LoadBalance, StickySessionsKeepAPairAndGiveUpAfterFourTries) {
  Members m{"N1", "N2", "N3", "N4"};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto strategy = strategyStickySessions(kUrl, [&] { return now; });
  std::vector<constant::ProxyPtr> list(m.stubs.begin(), m.stubs.end());
  const auto meta = Meta("a.example.com");
  auto first = strategy(list, &meta, true);
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::seconds(100);
    EXPECT_EQ(strategy(list, &meta, true), first);
  }
  // Every member dead: after four tries the pair is stored on the first member.
  m.Set({0, 0, 0, 0});
  EXPECT_EQ(strategy(list, &meta, true)->Name(), "N1");
  m.Set({10, 10, 10, 10});
  EXPECT_EQ(strategy(list, &meta, true)->Name(), "N1");
}

TEST(LoadBalance, OptionsAndJson) {
  Members m{"A"};
  m[0].SetUDP(false);
  auto group = *NewLoadBalance(Option("load-balance"), {m.provider}, "round-robin");
  EXPECT_TRUE(group->SupportUDP());  // members are not asked
  EXPECT_EQ(Json(*group).dump(),
            std::string(R"({"all":["A"],"expectedStatus":"*","hidden":false,"icon":"",)") +
                R"("testUrl":")" + kUrl + R"(","type":"LoadBalance"})");
  auto bad = NewLoadBalance(Option("load-balance"), {m.provider}, "random");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: random");
}

}  // namespace
}  // namespace tessik::outboundgroup::groups_test
