#include "core/route/route.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace tessik::core::route {
namespace {

TEST(RouteHelpers, SafeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"s3", "s3", true}, {"s3", "s4", false}, {"s3", "s33", false},
      {"", "", true},     {"", "s", false},    {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(RouteHelpers, FrameHeaderLengthForms) {
  struct Case {
    uint64_t length;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, "\x81\x7e\x00\x7e"s},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(wsFrameHeader(1, c.length), c.header) << c.length;
}

TEST(RouteHelpers, OriginMatching) {
  struct Case {
    std::vector<std::string> allowed;
    std::string_view origin;
    bool ok;
  } cases[] = {
      {{}, "http://a.example", true},
      {{"*"}, "http://a.example", true},
      {{"http://A.example"}, "http://a.EXAMPLE", true},
      {{"http://a.example"}, "http://b.example", false},
      {{"https://*.example"}, "https://x.y.example", true},
      {{"https://*.example"}, "http://x.example", false},
      {{"https://*.example"}, "https://.exampl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.allowed, c.origin), c.ok) << c.origin;
}

TEST(RouteHelpers, EscapedParameter) {
  struct Case {
    std::string_view raw, decoded;
  } cases[] = {
      {"a%2Fb%3C%26%3E", "a/b<&>"}, {"a%20b", "a b"},   {"a+b", "a+b"},
      {"bad%zz", "bad%zz"},         {"cut%2", "cut%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(getEscapeParam(c.raw), c.decoded) << c.raw;
}

}  // namespace
}  // namespace tessik::core::route
