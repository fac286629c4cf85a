#include "common/lru/lru_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessik::lru {
namespace {

constexpr int64_t kStart = 1'700'000'000;

struct FakeClock {
  int64_t now = kStart;
  Clock AsClock() {
    return [this] { return FromUnixSeconds(now); };
  }
};

// One scripted step against a cache of string keys and int values. Times are offsets from
// kStart; `expect` is the value a read must find, or nullopt for a miss.
struct Step {
  enum Kind { kSet, kSetWithExpire, kGet, kTouch, kExist, kDelete, kAt } kind;
  std::string key;
  int value = 0;
  int64_t time = 0;  // kAt: the clock; kSetWithExpire: the expiry
  std::optional<int> expect = std::nullopt;
};

struct Case {
  const char* name;
  std::vector<Option> options;
  std::vector<Step> steps;
  std::vector<std::string> evicted;  // keys passed to the eviction callback, in order
};

Step Set(std::string key, int value) {
  return {Step::kSet, std::move(key), value};
}
Step SetExpire(std::string key, int value, int64_t expiry) {
  return {Step::kSetWithExpire, std::move(key), value, expiry};
}
Step Get(std::string key, std::optional<int> expect) {
  return {Step::kGet, std::move(key), 0, 0, expect};
}
Step Touch(std::string key, bool exists) {
  return {Step::kTouch, std::move(key), 0, 0, exists ? std::optional<int>(1) : std::nullopt};
}
Step Exist(std::string key, bool exists) {
  return {Step::kExist, std::move(key), 0, 0, exists ? std::optional<int>(1) : std::nullopt};
}
Step Delete(std::string key) {
  return {Step::kDelete, std::move(key)};
}
Step At(int64_t offset) {
  return {Step::kAt, "", 0, offset};
}

TEST(LruCacheTest, CaseTable) {
  const std::vector<Case> cases = {
      {"reading a key protects it from eviction",
       {WithSize(2)},
       {Set("a", 1), Set("b", 2), Get("a", 1), Set("c", 3), Get("b", std::nullopt), Get("a", 1),
        Get("c", 3)},
       {"b"}},
      {"touching a key protects it as a read does; an expired one is gone",
       {WithSize(2), WithAge(10)},
       {Set("a", 1), Set("b", 2), Touch("a", true), Set("c", 3), Exist("b", false),
        Touch("x", false), At(10), Touch("a", false), Exist("a", false)},
       {"b", "a", "c"}},
      {"updating a key in a full cache evicts nothing and makes it most recent",
       {WithSize(2)},
       {Set("a", 1), Set("b", 2), Set("a", 10), Exist("b", true), Set("c", 3),
        Get("b", std::nullopt), Get("a", 10)},
       {"b"}},
      {"no size limit at 0 or below",
       {WithSize(0)},
       {Set("a", 1), Set("b", 2), Set("c", 3), Get("a", 1)},
       {}},
      {"negative size is no limit either",
       {WithSize(-3)},
       {Set("a", 1), Set("b", 2), Set("c", 3), Get("a", 1)},
       {}},
      {"an entry lives until its expiry second",
       {WithAge(10)},
       {Set("a", 1), At(9), Get("a", 1), At(10), Get("a", std::nullopt), Exist("a", false)},
       {"a"}},
      {"an expired read sweeps the expired front and stops at a fresh entry",
       {WithAge(10)},
       {Set("a", 1), Set("b", 2), At(5), Set("c", 3), At(10), Exist("b", true),
        Get("a", std::nullopt), Exist("b", false), Exist("c", true), At(14), Get("c", 3)},
       {"a", "b"}},
      {"update-age-on-get pushes the expiry forward",
       {WithAge(10), WithUpdateAgeOnGet()},
       {Set("a", 1), Set("b", 2), At(9), Get("a", 1), Get("b", 2), At(18), Get("a", 1), At(19),
        Get("b", std::nullopt)},
       {"b"}},
      {"an expired entry still exists until a read or sweep removes it",
       {WithAge(10)},
       {Set("a", 1), At(30), Exist("a", true), Get("a", std::nullopt), Exist("a", false)},
       {"a"}},
      {"the sweep after a store removes expired entries at the front",
       {WithAge(10)},
       {Set("a", 1), At(10), Set("b", 2), Exist("a", false), Get("b", 2)},
       {"a"}},
      {"without an age limit a past expiry is never enforced",
       {},
       {SetExpire("a", 1, -100), At(1000), Get("a", 1)},
       {}},
      {"stale mode never expires; only size, Delete and Clear remove",
       {WithAge(600), WithStale(true), WithSize(2)},
       {SetExpire("a", 1, -100), At(5000), Get("a", 1), Set("b", 2), Get("a", 1), Set("c", 3),
        Get("b", std::nullopt), Delete("a"), Get("a", std::nullopt)},
       {"b", "a"}},
      {"Delete runs the callback; deleting an absent key does nothing",
       {},
       {Set("a", 1), Delete("a"), Delete("a"), Get("a", std::nullopt)},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::vector<std::string> evicted;
    // The case's options go after the clock, as a caller would list them.
    LruCache<std::string, int> configured(
        WithClock(clock.AsClock()),
        WithEvict([&](const std::string& key, const int&) { evicted.push_back(key); }),
        Option{[&](Settings& s) {
          for (const Option& o : c.options) o.apply(s);
        }});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " key " + step.key);
      switch (step.kind) {
        case Step::kSet:
          configured.Set(step.key, step.value);
          break;
        case Step::kSetWithExpire:
          configured.SetWithExpire(step.key, step.value, FromUnixSeconds(kStart + step.time));
          break;
        case Step::kGet: {
          auto [value, found] = configured.Get(step.key);
          EXPECT_EQ(found, step.expect.has_value());
          EXPECT_EQ(value, step.expect.value_or(0));
          break;
        }
        case Step::kTouch:
          EXPECT_EQ(configured.Touch(step.key), step.expect.has_value());
          break;
        case Step::kExist:
          EXPECT_EQ(configured.Exist(step.key), step.expect.has_value());
          break;
        case Step::kDelete:
          configured.Delete(step.key);
          break;
        case Step::kAt:
          clock.now = kStart + step.time;
          break;
      }
    }
    EXPECT_EQ(evicted, c.evicted);
  }
}

TEST(LruCacheTest, GetWithExpireReportsWholeSecondsAndTheZeroTimeWhenMissing) {
  FakeClock clock;
  LruCache<std::string, std::string> stale(WithClock(clock.AsClock()), WithAge(600),
                                           WithStale(true));
  const TimePoint past = FromUnixSeconds(kStart - 50) + std::chrono::milliseconds(750);
  stale.SetWithExpire("q", "answer", past);
  auto [value, expires, found] = stale.GetWithExpire("q");
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "answer");
  EXPECT_EQ(expires, FromUnixSeconds(kStart - 50));  // fraction dropped

  auto [missingValue, missingExpiry, missingFound] = stale.GetWithExpire("nope");
  EXPECT_FALSE(missingFound);
  EXPECT_EQ(missingValue, "");
  EXPECT_EQ(missingExpiry, TimePoint{});

  LruCache<std::string, int> aged(WithClock(clock.AsClock()), WithAge(10));
  aged.Set("a", 1);
  EXPECT_EQ(std::get<1>(aged.GetWithExpire("a")), FromUnixSeconds(kStart + 10));
}

TEST(LruCacheTest, ComputeAndGetOrStore) {
  FakeClock clock;
  std::vector<std::string> evicted;
  LruCache<std::string, int> cache(
      WithClock(clock.AsClock()), WithSize(128), WithAge(600),
      WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  auto increment = [](int old, bool loaded) { return std::pair(loaded ? old + 1 : 1, false); };
  EXPECT_EQ(cache.Compute("dst", increment), std::make_pair(1, true));
  EXPECT_EQ(cache.Compute("dst", increment), std::make_pair(2, true));

  auto remove = [](int, bool) { return std::pair(99, true); };
  EXPECT_EQ(cache.Compute("absent", remove), std::make_pair(0, false));
  EXPECT_FALSE(cache.Exist("absent"));
  EXPECT_EQ(cache.Compute("dst", remove), std::make_pair(0, false));
  EXPECT_FALSE(cache.Exist("dst"));
  EXPECT_EQ(evicted, std::vector<std::string>{"dst"});

  int made = 0;
  auto make = [&] { return ++made, 42; };
  EXPECT_EQ(cache.GetOrStore("k", make), std::make_pair(42, false));
  EXPECT_EQ(cache.GetOrStore("k", make), std::make_pair(42, true));
  EXPECT_EQ(made, 1);
  // The stored value gets the default expiry like `Set`.
  EXPECT_EQ(std::get<1>(cache.GetWithExpire("k")), FromUnixSeconds(kStart + 600));
}

TEST(LruCacheTest, KeysHandedOverAsTemporariesBehaveAsCopiedOnes) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> cache(
      WithSize(2), WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  // Names longer than a short string's inline room, so that a key taken over owns its text.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  cache.Set(std::string(a), 1);
  cache.Set(std::string(b), 2);
  cache.Set(std::string(a), 10);  // present: the value changes, a becomes most recent
  EXPECT_EQ(cache.Len(), 2u);
  cache.Set(std::string(c), 3);
  EXPECT_EQ(cache.Get(a), std::make_pair(10, true));
  EXPECT_EQ(cache.Get(c), std::make_pair(3, true));
  EXPECT_EQ(evicted, std::vector<std::string>{b});
}

TEST(LruCacheTest, CloneToCopiesOrderAndExpiryWithoutCallbacks) {
  FakeClock clock;
  int callbacks = 0;
  auto count = [&](const std::string&, const int&) { ++callbacks; };
  LruCache<std::string, int> source(WithClock(clock.AsClock()), WithEvict(count));
  source.Set("a", 1);
  source.Set("b", 2);
  source.SetWithExpire("c", 3, FromUnixSeconds(kStart + 77));
  source.Get("a");  // order of use: b, c, a

  LruCache<std::string, int> destination(WithClock(clock.AsClock()), WithSize(2), WithEvict(count));
  destination.Set("old", 0);
  source.CloneTo(destination);
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(destination.Exist("old"));
  EXPECT_EQ(destination.Len(), 3u);  // above its own limit until later stores
  EXPECT_EQ(std::get<1>(destination.GetWithExpire("c")), FromUnixSeconds(kStart + 77));
  // Reading c made it most recent: b, a, c. Each new key now evicts exactly one.
  destination.Set("d", 4);
  EXPECT_FALSE(destination.Exist("b"));
  EXPECT_EQ(destination.Len(), 3u);
  destination.Set("e", 5);
  EXPECT_FALSE(destination.Exist("a"));
  EXPECT_TRUE(destination.Exist("c"));
  EXPECT_EQ(callbacks, 2);

  destination.Clear();
  EXPECT_EQ(destination.Len(), 0u);
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(source.Len(), 3u);  // the source is untouched
}

}  // namespace
}  // namespace tessik::lru
