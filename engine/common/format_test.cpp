#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::format {
namespace {

using namespace std::chrono_literals;

TEST(Format, Duration) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {250ms, "250ms"},
      {1100us, "1.1ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.in), c.out) << c.in.count();
  EXPECT_EQ(Duration(std::chrono::seconds(15)), "15s");
  EXPECT_EQ(fmt::format("after {}", Dur(20s)), "after 20s");
}

// Read back, each text names the instant it was made from, whatever the local zone: the
// fraction to the nanosecond and the second, also when the calls before it were stamped in
// another second (each thread keeps the text of its last second).
TEST(Format, Rfc3339NanoReadsBack) {
  using namespace std::chrono;
  struct Case {
    int64_t nanos;
    const char* fraction;
  };
  const Case cases[] = {
      {1714566605'000000000, ""},          {1714566605'250000000, ".25"},
      {1714566605'000000001, ".000000001"}, {1714566606'999999999, ".999999999"},
      {1714566605'100000000, ".1"},         {-1'500000000, ".5"},
      {0, ""},                              {1714653005'000000000, ""},
  };
  for (const auto& c : cases) {
    SysNanos t{nanoseconds(c.nanos)};
    std::string text = Rfc3339Nano(t);
    SCOPED_TRACE(text);
    std::tm tm{};
    int consumed = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed),
              6);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
    size_t zoneAt = rest.find_first_of("Z+-");
    ASSERT_NE(zoneAt, std::string_view::npos);
    EXPECT_EQ(rest.substr(0, zoneAt), c.fraction);
    std::string_view zone = rest.substr(zoneAt);
    int64_t offset = 0;
    if (zone != "Z") {
      ASSERT_EQ(zone.size(), 6u);
      offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
               ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
      if (zone[0] == '-') offset = -offset;
    }
    int64_t seconds = c.nanos / 1000000000 - (c.nanos % 1000000000 < 0 ? 1 : 0);
    EXPECT_EQ(static_cast<int64_t>(timegm(&tm)) - offset, seconds);
    std::string appended = "x";
    AppendRfc3339Nano(appended, t);
    EXPECT_EQ(appended, "x" + text);
  }
}

TEST(Format, ListAndBool) {
  EXPECT_EQ(List(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(List(std::vector<std::string>{}), "[]");
  EXPECT_EQ(List(std::vector<std::string>{"a b", "c"}), "[a b c]");
  EXPECT_EQ(List(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  EXPECT_EQ(List(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(fmt::format("ports {}", ListOf(std::vector<uint16_t>{80, 443})), "ports [80 443]");
  EXPECT_EQ(Bool(true), "true");
  EXPECT_EQ(Bool(false), "false");
}

}  // namespace
}  // namespace tessik::format
