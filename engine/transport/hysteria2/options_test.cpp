#include "transport/hysteria2/options.h"

#include <gtest/gtest.h>

namespace tessik::transport::hysteria2 {
namespace {

TEST(Hysteria2OptionsTest, Salamander) {
  EXPECT_EQ(*SalamanderPassword("", ""), "");
  EXPECT_EQ(*SalamanderPassword("", "ignored"), "");
  EXPECT_EQ(*SalamanderPassword("salamander", "pw"), "pw");
  // The missing password is reported before the unknown type.
  EXPECT_EQ(SalamanderPassword("xplus", "").error().Text(), "missing obfs password");
  EXPECT_EQ(SalamanderPassword("xplus", "pw").error().Text(), "unknown obfs type: xplus");
  EXPECT_EQ(UDPMTU(0), 1197u);
  EXPECT_EQ(UDPMTU(1400), 1400u);
}

TEST(Hysteria2OptionsTest, PortHopping) {
  using std::chrono::seconds;
  struct Case {
    const char* ports;
    const char* interval;
    std::vector<uint16_t> want;
    seconds min, max;
  } cases[] = {
      {"20000-20002,443/443", "", {20000, 20001, 20002, 443, 443}, seconds(30), seconds(30)},
      {"9-7", "0", {7, 8, 9}, seconds(30), seconds(30)},
      {"1", "3", {1}, seconds(5), seconds(5)},
      {"1", "4-2", {1}, seconds(5), seconds(5)},
      {"1", "5", {1}, seconds(5), seconds(5)},
      {"1", "10-20", {1}, seconds(10), seconds(20)},
      {"*", "junk", {}, seconds(0), seconds(0)},  // no list: the interval is not read
  };
  for (const auto& c : cases) {
    auto got = ParsePortHopping(c.ports, c.interval, 443);
    ASSERT_TRUE(got) << c.ports << " " << c.interval << ": " << got.error().Text();
    EXPECT_EQ(got->ports, c.want) << c.ports;
    EXPECT_EQ(got->minInterval, c.min) << c.ports << " " << c.interval;
    EXPECT_EQ(got->maxInterval, c.max) << c.ports << " " << c.interval;
  }
  EXPECT_EQ(ParsePortHopping("", "", 0).error().Text(), "invalid port");
  EXPECT_TRUE(ParsePortHopping("20000-20001", "", 0));
  EXPECT_EQ(ParsePortHopping("70000", "", 443).error().Text(), "invalid range: 70000");
  EXPECT_EQ(ParsePortHopping("1", "1-2-3", 443).error().Text(), "invalid range: 1-2-3");
}

}  // namespace
}  // namespace tessik::transport::hysteria2
