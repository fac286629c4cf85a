#include "common/utils/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::utils {
namespace {

std::string Ports(int count, char separator = ',') {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += std::to_string(1000 + i);
  }
  return text;
}

// Parsing of 16-bit lists: the text, then the written-back form or the error text.
TEST(RangesTest, ParseTable) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result, or the error text
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"", "*"},
      {"  *  ", "*"},
      {"80, 443,8000-8100", "80/443/8000-8100"},
      {"9-3", "3-9"},
      {"[1000-2000]", "1000-2000"},
      {" [ 1000 - 2000 ] ", "1000-2000"},
      {"1//2", "1/2"},
      {"0-65535", "0-65535"},
      {Ports(28), Ports(28, '/')},
      {Ports(29), "intRanges error, too many ranges to use, maximum support 28 ranges", false},
      // Two slashes make an empty part that counts towards the limit.
      {Ports(27) + "//1", "intRanges error, too many ranges to use, maximum support 28 ranges",
       false},
      {"1-2-3", "invalid range: 1-2-3", false},
      {"80,8x", "invalid range: 8x", false},
      {"80/ abc ", "invalid range: abc", false},
      {"-5", "invalid range: -5", false},
      {"+5", "invalid range: +5", false},
      {"1-", "invalid range: 1-", false},
      // A bound above the element type's maximum is an error, not a wrapped value.
      {"70000", "invalid range: 70000", false},
      {"1-65536", "invalid range: 1-65536", false},
      {"99999999999999999999999", "invalid range: 99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ranges = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_EQ(ranges.has_value(), c.ok) << (ranges ? ranges->String() : ranges.error().Text());
    EXPECT_EQ(ranges ? ranges->String() : ranges.error().Text(), c.want);
  }
  EXPECT_TRUE(Is(NewUnsignedRanges<uint16_t>(Ports(29)).error(), ErrIntRanges()));
}

TEST(RangesTest, ElementTypesBoundTheirValues) {
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("0-63,255")->String(), "0-63/255");
  EXPECT_FALSE(NewUnsignedRanges<uint8_t>("256").has_value());
  EXPECT_EQ(NewUnsignedRanges<uint32_t>("4294967295")->String(), "4294967295");
  EXPECT_FALSE(NewUnsignedRanges<uint32_t>("4294967296").has_value());
  EXPECT_EQ(NewUnsignedRange<uint64_t>("18446744073709551615-0")->String(),
            "0-18446744073709551615");
  EXPECT_EQ(NewUnsignedRange<uint64_t>(" ")->String(), "0");
  EXPECT_EQ(NewUnsignedRange<uint64_t>("30-5")->start, 5u);
}

TEST(RangesTest, FromListSkipsEmptyTextsAndHasNoLimit) {
  std::vector<std::string> texts = {"", "443", " 8000-8001 "};
  for (int i = 0; i < 40; ++i) texts.push_back(std::to_string(i));
  auto ranges = NewUnsignedRangesFromList<uint16_t>(texts);
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(ranges->size(), 42u);
  EXPECT_EQ((*ranges)[1].String(), "8000-8001");
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>({"1", "x-2"}).error().Text(), "invalid range: x-2");
}

TEST(RangesTest, CheckAndRange) {
  const auto any = NewUnsignedRanges<uint16_t>("*").value();
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));

  const auto ports = NewUnsignedRanges<uint16_t>("80/8000-8100").value();
  EXPECT_TRUE(ports.Check(80));
  EXPECT_TRUE(ports.Check(8100));
  EXPECT_FALSE(ports.Check(81));

  std::vector<uint16_t> seen;
  NewUnsignedRanges<uint16_t>("65530-65535").value().Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));

  seen.clear();
  NewUnsignedRanges<uint16_t>("5-6/1-3").value().Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 1;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 6, 1}));
}

TEST(RangesTest, MergeTable) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"5-9/1-3/4-4/20-30", "1-9/20-30"},
      {"*", "*"},
      {"1-2/4-5", "1-2/4-5"},  // a gap of one value stays
      {"1-10/2-3", "1-10"},
      {"65000-65535/100/65535", "100/65000-65535"},
      {"65535/0-65535/7", "0-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ranges = NewUnsignedRanges<uint16_t>(c.text).value();
    EXPECT_EQ(ranges.Merge().String(), c.want);
  }
  // The QUIC sniffer merges 64-bit byte ranges, up to the largest value.
  IntRanges<uint64_t> bytes;
  bytes.push_back(NewRange<uint64_t>(UINT64_MAX, 10));
  bytes.push_back(NewRange<uint64_t>(0, 11));
  EXPECT_EQ(bytes.Merge().String(), "0-18446744073709551615");
}

}  // namespace
}  // namespace tessik::utils
