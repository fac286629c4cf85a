#include "common/format.h"

#include <gtest/gtest.h>

#include <limits>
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
