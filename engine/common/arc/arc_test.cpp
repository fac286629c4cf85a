#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace tessik::arc {
namespace {

using Keys = std::vector<std::string>;

TimePoint At(int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}
const TimePoint kExpiry = At(1'700'000'000);

TEST(ArcTest, CapacityTwoWalkthrough) {
  ARC<std::string, int> cache(WithSize(2));
  cache.SetWithExpire("a", 1, kExpiry);
  cache.SetWithExpire("b", 2, kExpiry);
  EXPECT_EQ(cache.Debug().t1, (Keys{"b", "a"}));

  EXPECT_EQ(cache.Get("a"), std::make_pair(1, true));
  EXPECT_EQ(cache.Debug().t2, (Keys{"a"}));

  cache.SetWithExpire("c", 3, kExpiry);  // b is demoted to B1, its value dropped
  auto state = cache.Debug();
  EXPECT_EQ(state.t1, (Keys{"c"}));
  EXPECT_EQ(state.t2, (Keys{"a"}));
  EXPECT_EQ(state.b1, (Keys{"b"}));
  EXPECT_EQ(state.len, 2);

  // A read of a ghost is a miss that still adapts p and parks the ghost in T2.
  EXPECT_EQ(cache.Get("b"), std::make_pair(0, false));
  state = cache.Debug();
  EXPECT_EQ(state.p, 1);
  EXPECT_EQ(state.t2, (Keys{"b"}));
  EXPECT_EQ(state.b2, (Keys{"a"}));
  EXPECT_EQ(state.t1, (Keys{"c"}));
  EXPECT_EQ(cache.Len(), 1);

  cache.SetWithExpire("b", 20, kExpiry);  // the parked ghost gets its value in place
  EXPECT_EQ(cache.Get("b"), std::make_pair(20, true));
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_FALSE(cache.Get("a").second);  // a ghost on B2
}

TEST(ArcTest, CapacityOneDropsTheOldKeyWithoutAGhost) {
  ARC<std::string, int> cache(WithSize(1));
  cache.SetWithExpire("a", 1, kExpiry);
  cache.SetWithExpire("b", 2, kExpiry);
  auto before = cache.Debug();
  EXPECT_EQ(before.t1, (Keys{"b"}));
  EXPECT_TRUE(before.b1.empty() && before.b2.empty() && before.t2.empty());
  EXPECT_FALSE(cache.Get("a").second);
  auto after = cache.Debug();
  EXPECT_EQ(after.t1, before.t1);
  EXPECT_EQ(after.p, before.p);
}

TEST(ArcTest, NewKeysKeepTheMostRecentInT1AndUnknownKeysChangeNothing) {
  ARC<int, int> cache(WithSize(3));
  for (int i = 0; i < 10; ++i) cache.SetWithExpire(i, i, kExpiry);
  auto state = cache.Debug();
  EXPECT_EQ(state.t1, (std::vector<int>{9, 8, 7}));
  EXPECT_TRUE(state.b1.empty() && state.b2.empty() && state.t2.empty());
  EXPECT_EQ(cache.Len(), 3);

  EXPECT_FALSE(cache.Get(42).second);
  auto again = cache.Debug();
  EXPECT_EQ(again.t1, state.t1);
  EXPECT_EQ(again.p, state.p);
}

TEST(ArcTest, ExpiryIsReportedNeverEnforced) {
  ARC<std::string, std::string> cache(WithSize(2));
  const TimePoint past = At(1000) + std::chrono::milliseconds(999);
  cache.SetWithExpire("q", "answer", past);
  auto [value, expires, found] = cache.GetWithExpire("q");
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "answer");
  EXPECT_EQ(expires, At(1000));  // the fraction is dropped

  cache.SetWithExpire("r", "x", kExpiry);
  cache.SetWithExpire("s", "y", kExpiry);  // demotes a T1 entry to a ghost
  int ghosts = 0;
  for (const char* key : {"q", "r", "s"}) {
    auto [v, e, ok] = cache.GetWithExpire(key);
    if (!ok) {
      ++ghosts;
      EXPECT_EQ(v, "");
      EXPECT_EQ(e, TimePoint{});
    }
  }
  EXPECT_GE(ghosts, 1);
}

TEST(ArcTest, ClearResetsEverythingButTheCapacity) {
  ARC<std::string, int> cache(WithSize(2));
  cache.SetWithExpire("a", 1, kExpiry);
  cache.SetWithExpire("b", 1, kExpiry);
  cache.Get("a");
  cache.SetWithExpire("c", 1, kExpiry);  // b becomes a ghost on B1
  cache.Get("b");                        // a ghost read raises p
  ASSERT_GT(cache.Debug().p, 0);
  cache.Clear();
  auto state = cache.Debug();
  EXPECT_EQ(state.p, 0);
  EXPECT_EQ(state.c, 2);
  EXPECT_EQ(cache.Len(), 0);
  for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(cache.Get(key).second);
}

// Random requests on small caches must keep the structure's invariants at every step.
TEST(ArcTest, RandomRequestsKeepTheInvariants) {
  for (int capacity : {1, 2, 3, 8}) {
    ARC<int, int> cache(WithSize(capacity));
    std::mt19937 rng(capacity);
    for (int step = 0; step < 1500; ++step) {
      const int key = static_cast<int>(rng() % (capacity * 4));
      if (rng() % 2 == 0) {
        cache.SetWithExpire(key, key + 1, kExpiry);
        ASSERT_EQ(cache.Get(key), std::make_pair(key + 1, true));
      } else {
        auto [value, found] = cache.Get(key);
        if (found) {
          ASSERT_EQ(value, key + 1);
        }
      }
      const auto state = cache.Debug();
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " step " + std::to_string(step));
      ASSERT_LE(state.t1.size() + state.t2.size(), static_cast<size_t>(capacity));
      ASSERT_LE(state.t1.size() + state.b1.size(), static_cast<size_t>(capacity));
      const size_t total = state.t1.size() + state.b1.size() + state.t2.size() + state.b2.size();
      ASSERT_LE(total, 2u * capacity);
      ASSERT_GE(state.p, 0);
      ASSERT_LE(state.p, capacity);
      std::set<int> all;
      for (const auto* list : {&state.t1, &state.b1, &state.t2, &state.b2}) {
        all.insert(list->begin(), list->end());
      }
      ASSERT_EQ(all.size(), total) << "a key is on two lists";
      ASSERT_EQ(state.liveOnT1, static_cast<int>(state.t1.size())) << "a ghost on T1";
      ASSERT_EQ(state.liveOnGhostLists, 0) << "a value on B1 or B2";
      ASSERT_EQ(state.len, state.liveOnT1 + state.liveOnT2);
    }
  }
}

}  // namespace
}  // namespace tessik::arc
