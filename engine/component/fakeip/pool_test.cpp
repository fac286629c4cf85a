#include "component/fakeip/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/runtime.h"
#include "component/fakeip/skipper.h"

namespace tessik::fakeip::pool_test {
namespace {

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

std::unique_ptr<Pool> MakePool(std::string_view cidr, int size = 1000, bool persist = false) {
  auto net = IpNet::Parse(cidr);
  EXPECT_TRUE(net) << cidr;
  auto pool = Pool::New(*net, size, persist);
  EXPECT_TRUE(pool) << cidr << ": " << (pool ? "" : pool.error().Text());
  return pool ? std::move(*pool) : nullptr;
}

// Gives every test its own persistent buckets, standing for a fresh cache file.
class FakeIPPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v4_ = NewMemoryPersistence();
    v6_ = NewMemoryPersistence();
    SetPersistenceProvider([v4 = v4_, v6 = v6_](bool ipv6) { return ipv6 ? v6 : v4; });
  }
  void TearDown() override { SetPersistenceProvider({}); }
  std::shared_ptr<FakeIpPersistence> v4_, v6_;
};

TEST_F(FakeIPPoolTest, RangeBoundsAndValidation) {
  auto pool = MakePool("198.18.0.0/16");
  EXPECT_EQ(pool->Gateway(), Ip("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), Ip("198.18.255.255"));
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.0/16");
  auto unmasked = MakePool("198.18.7.9/16");
  EXPECT_EQ(unmasked->Gateway(), Ip("198.18.0.1"));
  EXPECT_EQ(unmasked->IPNet().String(), "198.18.7.9/16");  // kept as configured
  auto v6 = MakePool("fc00::/18");
  EXPECT_EQ(v6->Gateway(), Ip("fc00::1"));
  EXPECT_EQ(v6->Broadcast(), Ip("fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(v6->Lookup("a.example"), Ip("fc00::4"));

  for (std::string_view cidr : {"198.18.0.0/30", "198.18.0.0/32", "255.255.255.254/31",
                                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}) {
    auto pool = Pool::New(*IpNet::Parse(cidr), 10, false);
    ASSERT_FALSE(pool) << cidr;
    EXPECT_EQ(pool.error().Text(), "ipnet don't have valid ip");
  }
  EXPECT_FALSE(Pool::New(IpNet{}, 10, false));
  EXPECT_FALSE(IpNet::Parse("198.18.0.0"));
  EXPECT_FALSE(IpNet::Parse("198.18.0.0/33"));
}

TEST_F(FakeIPPoolTest, HandsOutInOrderAndCyclesWithEviction) {
  auto pool = MakePool("198.18.0.0/16");
  EXPECT_EQ(pool->Lookup("a.example"), Ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), Ip("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("a.example"), Ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("A.Example"), Ip("198.18.0.4"));
  EXPECT_EQ(pool->LookBack(Ip("198.18.0.5")), "b.example");
  EXPECT_EQ(pool->LookBack(Ip("::ffff:198.18.0.5")), "b.example");
  EXPECT_FALSE(pool->LookBack(Ip("198.18.0.6")));

  auto small = MakePool("198.18.0.0/29");
  EXPECT_EQ(small->Lookup("one"), Ip("198.18.0.4"));
  EXPECT_EQ(small->Lookup("two"), Ip("198.18.0.5"));
  EXPECT_EQ(small->Lookup("three"), Ip("198.18.0.6"));
  EXPECT_EQ(small->Lookup("four"), Ip("198.18.0.4"));
  EXPECT_EQ(small->LookBack(Ip("198.18.0.4")), "four");
  EXPECT_EQ(small->Lookup("one"), Ip("198.18.0.5"));  // evicts "two"
  EXPECT_EQ(small->LookBack(Ip("198.18.0.5")), "one");
  EXPECT_EQ(small->Lookup("two"), Ip("198.18.0.6"));

  ASSERT_TRUE(small->FlushFakeIP());
  EXPECT_FALSE(small->Exist(Ip("198.18.0.4")));
  EXPECT_EQ(small->Lookup("five"), Ip("198.18.0.4"));
}

TEST_F(FakeIPPoolTest, MemoryStoreForgetsLeastRecentlyUsed) {
  auto pool = MakePool("198.18.0.0/16", 1000);
  for (int i = 0; i < 1001; ++i) pool->Lookup("host" + std::to_string(i));
  EXPECT_FALSE(pool->LookBack(Ip("198.18.0.4")));
  EXPECT_EQ(pool->Lookup("host0"), Ip("198.18.3.237"));  // the 1002nd address
  EXPECT_EQ(pool->Lookup("host1000"), Ip("198.18.3.236"));
}

// A long mixed run of look-ups against what a memory pool promises: addresses in ascending
// order, wrapping at the end of the range; a name keeps its address while it is among the
// `size` most recently used assignments (a look-up or look-back counts as a use); an address
// handed out again first takes its name away; a flush forgets everything; a clone carries the
// assignments and their order over.
TEST_F(FakeIPPoolTest, MemoryPoolFollowsItsAssignmentRules) {
  struct Case {
    std::string_view range;
    int size;  // of the cache; 0: no limit
    int names;
  };
  const Case cases[] = {
      {"198.18.0.0/27", 8, 20},      // the range wraps often over names still held
      {"198.18.0.0/27", 40, 12},     // the cache outlasts the range
      {"198.18.0.0/20", 1000, 3000}, // tables grow, long probe runs, many evictions
      {"198.18.0.0/20", 0, 600},     // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} size {} names {}", c.range, c.size, c.names));
    auto pool = MakePool(c.range, c.size);
    ASSERT_TRUE(pool);
    const uint32_t first = 4, end = uint32_t(1) << (32 - IpNet::Parse(c.range)->bits);
    auto address = [&](uint32_t host) {
      return net::IpAddr::V4(198, 18, uint8_t(host >> 8), uint8_t(host));
    };
    std::vector<std::pair<std::string, uint32_t>> held;  // oldest first
    uint32_t next = first;
    auto use = [&](size_t at) {
      auto entry = held[at];
      held.erase(held.begin() + long(at));
      held.push_back(entry);
    };
    uint64_t seed = 12345;
    auto random = [&](uint64_t below) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return (seed >> 33) % below;
    };
    for (int step = 0; step < 20000; ++step) {
      const uint64_t what = random(100);
      if (what < 70) {
        std::string name = fmt::format("n{}.example", random(uint64_t(c.names)));
        auto it = std::find_if(held.begin(), held.end(), [&](auto& e) { return e.first == name; });
        uint32_t want;
        if (it != held.end()) {
          want = it->second;
          use(size_t(it - held.begin()));
        } else {
          want = next;
          next = next + 1 < end - 1 ? next + 1 : first;
          std::erase_if(held, [&](auto& e) { return e.second == want; });
          held.emplace_back(name, want);
          if (c.size > 0 && held.size() > size_t(c.size)) held.erase(held.begin());
        }
        if (what < 5) name[0] = 'N';  // letter case does not matter
        ASSERT_EQ(pool->Lookup(name), address(want)) << "step " << step << " " << name;
      } else if (what < 90) {
        const uint32_t host = uint32_t(random(end));
        auto it = std::find_if(held.begin(), held.end(), [&](auto& e) { return e.second == host; });
        std::optional<std::string> want;
        if (it != held.end()) {
          want = it->first;
          use(size_t(it - held.begin()));
        }
        ASSERT_EQ(pool->LookBack(address(host)), want) << "step " << step << " host " << host;
      } else if (what < 99) {
        const uint32_t host = uint32_t(random(end));
        const bool want = std::any_of(held.begin(), held.end(), [&](auto& e) {
          return e.second == host;
        });
        ASSERT_EQ(pool->Exist(address(host)), want) << "step " << step << " host " << host;
      } else if (random(4) == 0) {
        ASSERT_TRUE(pool->FlushFakeIP());
        held.clear();
        next = first;
      } else {
        auto fresh = MakePool(c.range, c.size);
        fresh->CloneFrom(*pool);
        pool = std::move(fresh);
      }
    }
  }
}

TEST_F(FakeIPPoolTest, CloneFromCarriesMemoryAssignments) {
  auto old = MakePool("198.18.0.0/16");
  old->Lookup("a.example");
  old->Lookup("b.example");
  auto fresh = MakePool("198.18.0.0/16");
  fresh->CloneFrom(*old);
  EXPECT_EQ(fresh->Lookup("b.example"), Ip("198.18.0.5"));
  EXPECT_EQ(fresh->LookBack(Ip("198.18.0.4")), "a.example");
  // A new name must not take over an address handed out before the re-apply.
  EXPECT_EQ(fresh->Lookup("c.example"), Ip("198.18.0.6"));
  EXPECT_EQ(fresh->Lookup("a.example"), Ip("198.18.0.4"));
}

TEST_F(FakeIPPoolTest, PersistentPoolReplacedWhileLiveKeepsAssignments) {
  auto old = MakePool("198.18.0.0/16", 1000, true);
  old->Lookup("a.example");
  old->Lookup("b.example");
  // A re-applied configuration makes the new pool before dropping the old one; the bucket
  // has assignments but no saved position yet.
  auto fresh = MakePool("198.18.0.0/16", 1000, true);
  fresh->CloneFrom(*old);
  old.reset();
  EXPECT_EQ(fresh->LookBack(Ip("198.18.0.4")), "a.example");
  EXPECT_EQ(fresh->Lookup("c.example"), Ip("198.18.0.6"));
  EXPECT_EQ(fresh->Lookup("a.example"), Ip("198.18.0.4"));
}

TEST_F(FakeIPPoolTest, PersistentPoolContinuesAfterRestart) {
  {
    auto pool = MakePool("198.18.0.0/16", 1000, true);
    EXPECT_EQ(pool->Lookup("a.example"), Ip("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("b.example"), Ip("198.18.0.5"));
    pool->StoreState();
  }
  {
    auto pool = MakePool("198.18.0.0/16", 1000, true);
    EXPECT_EQ(pool->Lookup("a.example"), Ip("198.18.0.4"));
    EXPECT_EQ(pool->LookBack(Ip("198.18.0.5")), "b.example");
    EXPECT_EQ(pool->Lookup("c.example"), Ip("198.18.0.6"));
    // No StoreState this time: the next start continues from the position saved before.
  }
  {
    auto pool = MakePool("198.18.0.0/16", 1000, true);
    EXPECT_EQ(pool->LookBack(Ip("198.18.0.4")), "a.example");
    EXPECT_EQ(pool->Lookup("d.example"), Ip("198.18.0.6"));  // takes over c's address
    EXPECT_EQ(pool->LookBack(Ip("198.18.0.6")), "d.example");
    EXPECT_FALSE(v4_->GetByHost("c.example"));
    pool->StoreState();
  }
  {
    // Another range over the same bucket starts from its first address with an empty bucket.
    auto pool = MakePool("10.0.0.0/24", 1000, true);
    EXPECT_FALSE(pool->LookBack(Ip("198.18.0.4")));
    EXPECT_EQ(pool->Lookup("d.example"), Ip("10.0.0.4"));
  }
  // Assignments without a saved position cannot be continued: the bucket is flushed.
  ASSERT_TRUE(v4_->FlushFakeIP());
  v4_->PutByIP(Ip("10.0.0.4"), "stale.example");
  v4_->PutByHost("stale.example", Ip("10.0.0.4"));
  auto pool = MakePool("10.0.0.0/24", 1000, true);
  EXPECT_FALSE(pool->LookBack(Ip("10.0.0.4")));
  EXPECT_EQ(pool->Lookup("e.example"), Ip("10.0.0.4"));
}

TEST_F(FakeIPPoolTest, PersistentCycleFlagSurvives) {
  {
    auto pool = MakePool("198.18.0.0/29", 10, true);
    for (std::string_view n : {"one", "two", "three", "four"}) pool->Lookup(n);
    pool->StoreState();
  }
  auto pool = MakePool("198.18.0.0/29", 10, true);
  // Wrapped once: the next address (.5) is taken from "two" even if its entry were gone.
  EXPECT_EQ(pool->Lookup("five"), Ip("198.18.0.5"));
  EXPECT_FALSE(pool->Lookup("two") == Ip("198.18.0.5"));
}

class StubMatcher : public constant::DomainMatcher {
 public:
  explicit StubMatcher(std::string suffix) : suffix_(std::move(suffix)) {}
  bool MatchDomain(std::string_view domain) const override { return domain.ends_with(suffix_); }

 private:
  std::string suffix_;
};

class StubRule : public constant::Rule {
 public:
  StubRule(std::string suffix, std::string target) : suffix_(suffix), target_(target) {}
  std::string Adapter() const override { return target_; }
  Task<constant::RuleMatch> Match(constant::Metadata& m, constant::RuleMatchHelper&) override {
    co_return constant::RuleMatch{m.Host.ends_with(suffix_), target_};
  }
  std::string Payload() const override { return suffix_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_, target_;
};

// Workers answer at once: every name must still get exactly one address, no address two
// names, the addresses must be the next ones in order with none skipped, and (for the
// persistent store) a restart must continue after them.
TEST_F(FakeIPPoolTest, ConcurrentLookupsGiveDistinctStableAddresses) {
  constexpr int kThreads = 4;
  constexpr int kNames = 300;
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistent" : "memory");
    SetUp();
    auto pool = MakePool("198.18.0.0/16", 1000, persist);
    ASSERT_TRUE(pool);
    // Each thread asks every name twice, starting at a different place, mixed letter case.
    std::vector<std::unordered_map<std::string, net::IpAddr>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 2; ++round) {
          for (int i = 0; i < kNames; ++i) {
            int n = (i + t * kNames / kThreads) % kNames;
            std::string name = fmt::format("{}{}.example", t % 2 ? "H" : "h", n);
            net::IpAddr ip = pool->Lookup(name);
            auto [it, fresh] = seen[size_t(t)].emplace(fmt::format("h{}.example", n), ip);
            if (!fresh && it->second != ip) ADD_FAILURE() << name << " moved";
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> addresses;
    for (int n = 0; n < kNames; ++n) {
      std::string name = fmt::format("h{}.example", n);
      net::IpAddr ip = seen[0].at(name);
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)].at(name), ip) << name;
      EXPECT_EQ(pool->LookBack(ip), name);
      addresses.insert(ip.String());
    }
    ASSERT_EQ(addresses.size(), size_t(kNames));
    std::set<std::string> expected;
    for (int i = 0; i < kNames; ++i)
      expected.insert(fmt::format("198.18.{}.{}", (i + 4) / 256, (i + 4) % 256));
    EXPECT_EQ(addresses, expected);
    if (!persist) continue;
    pool->StoreState();
    pool.reset();
    auto again = MakePool("198.18.0.0/16", 1000, true);
    EXPECT_EQ(again->Lookup("h7.example"), seen[0].at("h7.example"));
    EXPECT_EQ(again->Lookup("new.example"),
              Ip(fmt::format("198.18.{}.{}", (kNames + 4) / 256, (kNames + 4) % 256)));
  }
}

TEST(FakeIPSkipper, ModesAndRules) {
  auto skipped = [](const Skipper& s, std::string host) {
    Workers workers(1);
    return BlockOn(workers.Next(), s.ShouldSkipped(host));
  };
  Skipper none;
  EXPECT_FALSE(skipped(none, "a.example"));
  Skipper white;
  white.Mode = constant::FilterMode::WhiteList;
  EXPECT_TRUE(skipped(white, "a.example"));
  white.Host.push_back(std::make_shared<StubMatcher>(".lan"));
  EXPECT_FALSE(skipped(white, "nas.lan"));
  EXPECT_TRUE(skipped(white, "a.example"));
  Skipper black;
  black.Host.push_back(std::make_shared<StubMatcher>(".lan"));
  EXPECT_TRUE(skipped(black, "nas.lan"));
  EXPECT_FALSE(skipped(black, "a.example"));
  EXPECT_TRUE(black.ShouldSkippedByHost("nas.lan"));

  Skipper rules;
  rules.Mode = constant::FilterMode::Rule;
  rules.Rules.push_back(std::make_shared<StubRule>(".lan", "real-ip"));
  rules.Rules.push_back(std::make_shared<StubRule>(".example", "fake-ip"));
  rules.Rules.push_back(std::make_shared<StubRule>("a.example", "real-ip"));
  rules.Host.push_back(std::make_shared<StubMatcher>(".example"));  // rules take precedence
  EXPECT_TRUE(skipped(rules, "nas.lan"));
  EXPECT_FALSE(skipped(rules, "a.example"));  // the first matching rule decides
  EXPECT_FALSE(skipped(rules, "other.test"));
}

}  // namespace
}  // namespace tessik::fakeip::pool_test
