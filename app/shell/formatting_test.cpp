#include "shell/formatting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessik::app::shell {
namespace {

TEST(Formatting, Traffic) {
  const struct {
    double bytes;
    const char* value;
    const char* unit;
  } cases[] = {
      {0, "0", "B"},
      {1023, "1023", "B"},
      {1024, "1", "KB"},
      {1536, "1.5", "KB"},
      // The unit is chosen before the rounding.
      {1048575, "1024", "KB"},
      // An exact tie goes up; a value just below it does not.
      {1048576 * 10.25, "10.3", "MB"},
      {1024 * 1.05, "1.1", "KB"},
      {1024 * 1.04, "1", "KB"},
      {5 * std::pow(1024.0, 5), "5120", "TB"},
  };
  for (const auto& c : cases) {
    const auto t = formatTraffic(c.bytes);
    EXPECT_EQ(t.value, c.value) << c.bytes;
    EXPECT_EQ(t.unit, c.unit) << c.bytes;
  }
}

TEST(Formatting, SubscriptionUsage) {
  constexpr std::int64_t kNoon = 1700049600;  // 2023-11-15 12:00 UTC: that date in most zones
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* what;
    SubscriptionInfo info;
    std::int64_t now;
    bool shown;
    std::string used, total;  // "value unit", "" for none
    std::optional<std::string> date;
    bool expired;
  } cases[] = {
      {"nothing reported", {0, 0, 0, 0}, kNoon, false, "", "", std::nullopt, false},
      {"traffic and expiry",
       {512, 1024 + 512, 100LL << 30, kNoon},
       kNoon - 1,
       true,
       "2 KB",
       "100 GB",
       "2023-11-15",
       false},
      {"expired a second ago",
       {0, 0, 1 << 20, kNoon},
       kNoon + 1,
       true,
       "0 B",
       "1 MB",
       "2023-11-15",
       true},
      {"no limit, no expiry", {10, 20, 0, 0}, kNoon, true, "30 B", "", std::nullopt, false},
      {"counters near the limit do not wrap",
       {kMax, kMax, 0, -1},
       kNoon,
       true,
       "16777216 TB",
       "",
       std::nullopt,
       false},
      {"a negative figure is no traffic",
       {-5, 7, 0, 0},
       kNoon,
       true,
       "7 B",
       "",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto usage = subscriptionUsage(c.info, c.now);
    ASSERT_EQ(usage.has_value(), c.shown);
    if (!usage) continue;
    EXPECT_EQ(usage->used.value + " " + usage->used.unit, c.used);
    EXPECT_EQ(usage->total ? usage->total->value + " " + usage->total->unit : "", c.total);
    EXPECT_EQ(usage->expiryDate, c.date);
    EXPECT_EQ(usage->expired, c.expired);
  }
}

TEST(Formatting, Duration) {
  const std::int64_t hour = 3600 * 1000;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"},          {hour + 2 * 60000 + 3000, "01:02:03"},
      {999, "00:00:00"},        {100 * hour - 1, "99:59:59"},
      {100 * hour, "99:59:59"}, {1000 * hour, "99:59:59"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(ms), text) << ms;
}

TEST(Formatting, PrivateIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"172.16.0.1", true}, {"192.168.1.1", true}, {"10.1.2.3", true},    {"127.0.0.1", true},
      {"172.31.9.9", true}, {"172.32.0.1", false}, {"172.15.0.1", false}, {"192.169.0.1", false},
      {"11.0.0.1", false},  {"10.0.0", false},     {"10.0.0.1.5", false}, {"10.0.x.1", true},
      {"10.x.0.1", false},  {"x.10.0.1", false},   {".10.0.1", false},    {"", false},
  };
  for (const auto& [text, priv] : cases) EXPECT_EQ(isPrivateIpv4(text), priv) << text;
}

TEST(Formatting, MixAndCache) {
  const Argb base{1, 0.5, 0.2, 1.0};
  EXPECT_EQ(mixTowards(base, {1, 0, 0, 0}, 0.0), base);
  const Argb darker = mixTowards(base, {1, 0, 0, 0}, 0.2);
  EXPECT_DOUBLE_EQ(darker.r, 0.4);
  EXPECT_DOUBLE_EQ(darker.b, 0.8);
  EXPECT_EQ(mixTowards(base, {1, 1, 1, 1}, 1.0), (Argb{1, 1, 1, 1}));

  std::map<std::string, std::optional<int>> cache{{"none", std::nullopt}, {"kept", 7}};
  int computed = 0;
  auto compute = [&] { return ++computed * 10; };
  EXPECT_EQ(getOrPut(cache, std::string("none"), compute), 10);
  EXPECT_EQ(getOrPut(cache, std::string("none"), compute), 10);
  EXPECT_EQ(getOrPut(cache, std::string("kept"), compute), 7);
  EXPECT_EQ(computed, 1);
}

}  // namespace
}  // namespace tessik::app::shell
