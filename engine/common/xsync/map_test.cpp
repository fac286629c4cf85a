#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessik::xsync {
namespace {

// A key whose hash the test chooses, ignoring the seed, so that tests can aim at buckets:
// root index = (hash >> 7) & (len - 1), tag = hash & 0x7F.
struct PlacedKey {
  uint64_t hash;
  int id;
  bool operator==(const PlacedKey&) const = default;
  friend uint64_t MapHashValue(uint64_t /*seed*/, const PlacedKey& key) { return key.hash; }
};

PlacedKey InBucket(uint64_t bucket, int id) {
  return PlacedKey{(bucket << 7) | static_cast<uint64_t>(id % 0x7F), id};
}

// Counts live instances so tests can see that reclamation frees what it should, no more.
struct Counted {
  static std::atomic<int> live;
  int value = 0;
  Counted() { ++live; }
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& other) : value(other.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};

void ReclaimAll() {
  for (int i = 0; i < 4; ++i) epoch::Reclaim();
}

TEST(XsyncMapTest, UnusedMapIsEmptyAndSetsUpOnFirstUse) {
  Map<std::string, int> map;
  EXPECT_EQ(map.Size(), 0);
  EXPECT_EQ(map.Load("a"), std::make_pair(0, false));
  int calls = 0;
  map.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  const MapStats stats = map.Stats();
  EXPECT_EQ(stats.RootBuckets, 32);
  EXPECT_EQ(stats.CounterLen, 8);
  EXPECT_NE(stats.Seed, 0u);
}

TEST(XsyncMapTest, StoreLoadAndDeleteOperations) {
  Map<std::string, std::string> map;
  map.Store("a", "1");
  map.Store("b", "2");
  EXPECT_EQ(map.Load("a"), std::make_pair(std::string("1"), true));
  EXPECT_EQ(map.Size(), 2);

  map.Store("a", "3");  // replaces in place
  EXPECT_EQ(map.Load("a").first, "3");
  EXPECT_EQ(map.Size(), 2);

  EXPECT_EQ(map.LoadOrStore("a", "x"), std::make_pair(std::string("3"), true));
  EXPECT_EQ(map.LoadOrStore("c", "4"), std::make_pair(std::string("4"), false));
  EXPECT_EQ(map.Size(), 3);

  EXPECT_EQ(map.LoadAndDelete("zz"), std::make_pair(std::string(), false));
  EXPECT_EQ(map.Size(), 3);
  EXPECT_EQ(map.LoadAndDelete("b"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(map.Size(), 2);
  EXPECT_FALSE(map.Load("b").second);

  int makerCalls = 0;
  auto maker = [&] { return ++makerCalls, std::string("made"); };
  EXPECT_EQ(map.LoadOrStoreFn("a", maker), std::make_pair(std::string("3"), true));
  EXPECT_EQ(makerCalls, 0);
  EXPECT_EQ(map.LoadOrStoreFn("d", maker), std::make_pair(std::string("made"), false));
  EXPECT_EQ(map.LoadOrStoreFn("d", maker), std::make_pair(std::string("made"), true));
  EXPECT_EQ(makerCalls, 1);
}

TEST(XsyncMapTest, KeysSharingATagAreKeptApart) {
  Map<PlacedKey, int> map;
  const PlacedKey first{0x1234, 1};
  const PlacedKey second{0x1234, 2};  // same hash, so same bucket and tag
  map.Store(first, 10);
  map.Store(second, 20);
  EXPECT_EQ(map.Load(first), std::make_pair(10, true));
  EXPECT_EQ(map.Load(second), std::make_pair(20, true));
  EXPECT_EQ(map.LoadAndDelete(first), std::make_pair(10, true));
  EXPECT_EQ(map.Load(second), std::make_pair(20, true));
}

// Fills root buckets 0..23 of a 32-bucket table with five keys each: 120 entries, the
// grow threshold (32 * 5 * 0.75).
std::vector<PlacedKey> FillToThreshold(Map<PlacedKey, int>& map) {
  std::vector<PlacedKey> keys;
  int id = 0;
  for (uint64_t bucket = 0; bucket < 24; ++bucket) {
    for (int slot = 0; slot < 5; ++slot) {
      keys.push_back(InBucket(bucket, id++));
      map.Store(keys.back(), keys.back().id);
    }
  }
  return keys;
}

TEST(XsyncMapTest, GrowsOnlyWhenAnInsertNeedsAnOverflowBucketAboveTheLoadFactor) {
  Map<PlacedKey, int> map;
  std::vector<PlacedKey> keys = FillToThreshold(map);
  const uint64_t seed = map.Stats().Seed;
  ASSERT_EQ(map.Size(), 120);
  ASSERT_EQ(map.Stats().TotalBuckets, 32);

  // At the threshold (not above it) a full chain just gets an overflow bucket.
  keys.push_back(InBucket(0, 1000));
  map.Store(keys.back(), 1000);
  EXPECT_EQ(map.Stats().RootBuckets, 32);
  EXPECT_EQ(map.Stats().TotalBuckets, 33);

  // A chain with a free slot takes the entry whatever the count.
  keys.push_back(InBucket(24, 1001));
  map.Store(keys.back(), 1001);
  EXPECT_EQ(map.Size(), 122);
  EXPECT_EQ(map.Stats().RootBuckets, 32);

  // Above the threshold, a full chain doubles the table first, keeping the seed.
  keys.push_back(InBucket(1, 1002));
  map.Store(keys.back(), 1002);
  const MapStats stats = map.Stats();
  EXPECT_EQ(stats.RootBuckets, 64);
  EXPECT_EQ(stats.TotalGrowths, 1);
  EXPECT_EQ(stats.Seed, seed);
  EXPECT_EQ(stats.CounterLen, 8);
  EXPECT_EQ(map.Size(), 123);
  EXPECT_EQ(stats.Size, 123);
  for (const PlacedKey& key : keys) EXPECT_EQ(map.Load(key), std::make_pair(key.id, true));
}

TEST(XsyncMapTest, ShrinksWhenADeletionEmptiesABucketAndFewEntriesRemain) {
  Map<PlacedKey, int> map;
  std::vector<PlacedKey> keys = FillToThreshold(map);
  keys.push_back(InBucket(0, 1000));
  map.Store(keys.back(), 1000);
  keys.push_back(InBucket(1, 1001));
  map.Store(keys.back(), 1001);
  ASSERT_EQ(map.Stats().RootBuckets, 64);
  const uint64_t seed = map.Stats().Seed;

  // Keep one key in buckets 5, 6 and 8 and two in bucket 7; delete the rest. Deletions
  // that empty buckets while more than 2 entries remain do not shrink.
  const PlacedKey a = keys[5 * 5], b = keys[6 * 5], c1 = keys[7 * 5], c2 = keys[7 * 5 + 1],
                  d = keys[8 * 5];
  for (const PlacedKey& key : keys) {
    if (key == a || key == b || key == c1 || key == c2 || key == d) continue;
    ASSERT_TRUE(map.LoadAndDelete(key).second);
  }
  EXPECT_EQ(map.Size(), 5);
  EXPECT_EQ(map.Stats().RootBuckets, 64);

  map.LoadAndDelete(d);
  map.LoadAndDelete(a);  // empties bucket 5 and leaves 3 entries: no shrink
  EXPECT_EQ(map.Stats().RootBuckets, 64);
  map.LoadAndDelete(c1);  // leaves 2 entries but bucket 7 still holds c2: no shrink
  EXPECT_EQ(map.Stats().RootBuckets, 64);
  EXPECT_EQ(map.Stats().TotalShrinks, 0);

  map.LoadAndDelete(b);  // empties bucket 6 with 1 entry left: halves the table
  const MapStats stats = map.Stats();
  EXPECT_EQ(stats.RootBuckets, 32);
  EXPECT_EQ(stats.TotalShrinks, 1);
  EXPECT_NE(stats.Seed, seed);
  EXPECT_EQ(map.Size(), 1);
  EXPECT_EQ(map.Load(c2), std::make_pair(c2.id, true));

  // The minimum table never shrinks.
  map.LoadAndDelete(c2);
  EXPECT_EQ(map.Stats().RootBuckets, 32);
  EXPECT_EQ(map.Stats().TotalShrinks, 1);
}

TEST(XsyncMapTest, GrowOnlyMapNeverShrinks) {
  Map<PlacedKey, int> map(0, /*growOnly=*/true);
  std::vector<PlacedKey> keys = FillToThreshold(map);
  keys.push_back(InBucket(0, 1000));
  map.Store(keys.back(), 1000);
  keys.push_back(InBucket(1, 1001));
  map.Store(keys.back(), 1001);
  ASSERT_EQ(map.Stats().RootBuckets, 64);
  for (const PlacedKey& key : keys) map.LoadAndDelete(key);
  EXPECT_EQ(map.Size(), 0);
  EXPECT_EQ(map.Stats().RootBuckets, 64);
}

TEST(XsyncMapTest, ClearStartsAFreshMinimumTableWithANewSeed) {
  Map<int, int> map;
  for (int i = 0; i < 1000; ++i) map.Store(i, i);
  const MapStats before = map.Stats();
  ASSERT_GT(before.RootBuckets, 32);
  map.Clear();
  const MapStats after = map.Stats();
  EXPECT_EQ(after.RootBuckets, 32);
  EXPECT_NE(after.Seed, before.Seed);
  EXPECT_EQ(map.Size(), 0);
  EXPECT_FALSE(map.Load(7).second);
  map.Store(7, 70);
  EXPECT_EQ(map.Load(7), std::make_pair(70, true));
}

TEST(XsyncMapTest, RangeStopsAtFalseAndMayDeleteWhatItVisits) {
  Map<int, int> map;
  for (int i = 0; i < 500; ++i) map.Store(i, i * 2);

  int visited = 0;
  map.Range([&](int, int) { return ++visited < 10; });
  EXPECT_EQ(visited, 10);

  std::set<int> seen;
  map.Range([&](int key, int value) {
    EXPECT_EQ(value, key * 2);
    EXPECT_TRUE(seen.insert(key).second) << "key passed twice: " << key;
    EXPECT_TRUE(map.LoadAndDelete(key).second);
    return true;
  });
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(map.Size(), 0);
  EXPECT_EQ(map.Stats().RootBuckets, 32);  // shrank back while being emptied
}

TEST(XsyncMapTest, ReplacedAndRemovedEntriesAreFreedOnceUnreachable) {
  Counted::live = 0;
  {
    Map<int, Counted> map;
    for (int i = 0; i < 1000; ++i) map.Store(i, Counted(i));
    for (int i = 0; i < 1000; ++i) map.Store(i, Counted(i + 1));  // 1000 replaced entries
    // 500 removed entries, retired by a thread that exits before they can be freed.
    std::thread([&] {
      for (int i = 0; i < 500; ++i) map.LoadAndDelete(i);
    }).join();
    EXPECT_EQ(map.Load(700).first.value, 701);
    ReclaimAll();
    EXPECT_EQ(Counted::live.load(), 500);
    map.Clear();  // the cleared table takes its entries along
    ReclaimAll();
    EXPECT_EQ(Counted::live.load(), 0);
    for (int i = 0; i < 10; ++i) map.Store(i, Counted(i));
  }
  EXPECT_EQ(Counted::live.load(), 0);  // the destructor frees the current table's entries
}

TEST(XsyncMapTest, MakerRunsOnceForEachKeyUnderRaces) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 3000;  // enough to grow the table several times meanwhile
  Map<int, int> map;
  std::vector<std::atomic<int>> makerCalls(kKeys);
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kKeys));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kKeys);
      for (int i = 0; i < kKeys; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      while (!go.load()) std::this_thread::yield();
      for (int key : order) {
        seen[t][key] = map.LoadOrStoreFn(key,
                                         [&] {
                                           ++makerCalls[key];
                                           return key * 10 + t;
                                         })
                           .first;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int key = 0; key < kKeys; ++key) {
    ASSERT_EQ(makerCalls[key].load(), 1) << "key " << key;
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][key], seen[0][key]);
  }
  EXPECT_EQ(map.Size(), kKeys);
}

// Values carry their key, so a torn or freed entry shows up as a mismatch (or, under
// AddressSanitizer, as a use after free).
std::string ValueFor(const std::string& key, int version) {
  return key + "=" + std::to_string(version);
}
bool ValueMatches(const std::string& key, const std::string& value) {
  return value.size() > key.size() && value.compare(0, key.size(), key) == 0 &&
         value[key.size()] == '=';
}

TEST(XsyncMapTest, StressStoreLoadDeleteAndRangeFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 20000;
  constexpr int kKeySpace = 2048;
  Map<std::string, std::string> map;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeySpace; ++i) keys.push_back("key-" + std::to_string(i));
  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      while (!go.load()) std::this_thread::yield();
      for (int op = 0; op < kOpsPerThread; ++op) {
        const std::string& key = keys[rng() % kKeySpace];
        const unsigned kind = rng() % 100;
        if (kind < 40) {
          auto [value, ok] = map.Load(key);
          if (ok && !ValueMatches(key, value)) ++mismatches;
        } else if (kind < 65) {
          map.Store(key, ValueFor(key, op));
        } else if (kind < 80) {
          auto [value, ok] = map.LoadAndDelete(key);
          if (ok && !ValueMatches(key, value)) ++mismatches;
        } else if (kind < 95) {
          auto [value, ok] = map.LoadOrStoreFn(key, [&] { return ValueFor(key, -op); });
          if (!ValueMatches(key, value)) ++mismatches;
          (void)ok;
        } else if (kind < 99) {
          map.LoadOrStore(key, ValueFor(key, op));
        } else if (rng() % 16 == 0) {
          map.Clear();  // restarts from the minimum table, so the next stores grow it again
        } else {
          // Range that deletes part of what it visits, as closing connections does.
          int budget = 64;
          map.Range([&](const std::string& k, const std::string& v) {
            if (!ValueMatches(k, v)) ++mismatches;
            if ((rng() & 1) != 0) map.LoadAndDelete(k);
            return --budget > 0;
          });
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);

  EXPECT_GT(map.Stats().TotalGrowths, 0);

  // Quiescent: the counters agree with the table, and every key is found exactly once.
  const MapStats stats = map.Stats();
  EXPECT_EQ(map.Size(), stats.Size);
  int64_t ranged = 0;
  map.Range([&](const std::string& key, const std::string& value) {
    ++ranged;
    EXPECT_TRUE(ValueMatches(key, value));
    EXPECT_EQ(map.Load(key), std::make_pair(value, true));
    return true;
  });
  EXPECT_EQ(ranged, stats.Size);
}

}  // namespace
}  // namespace tessik::xsync
