#include "common/netip/netip.h"

#include <gtest/gtest.h>

namespace tessik::netip {
namespace {

TEST(NetipAddr, ParseAndPrint) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool is4;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"1:0:0:4:0:0:0:8", "1:0:0:4::8", false},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", false},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"fe80::1%25", "fe80::1%25", false},
  };
  for (const auto& c : cases) {
    auto addr = ParseAddr(c.in);
    ASSERT_TRUE(addr) << c.in;
    EXPECT_EQ(addr->String(), c.out) << c.in;
    EXPECT_EQ(addr->Is4(), c.is4) << c.in;
    auto again = ParseAddr(addr->String());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *addr) << c.out;
  }
  for (std::string_view bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4%eth0", "fe80::1%",
        ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "::1.2.3", "1.2.3.4:80",
        "[::1]", "g::1", "1:2:3:4:5:6:7::8", "1:"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

TEST(NetipAddr, UnsetMappedAndOrdering) {
  Addr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_EQ(unset.String(), "invalid IP");
  EXPECT_EQ(unset.MarshalText(), "");

  auto mapped = *ParseAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), Addr::V4(10, 0, 0, 1));
  EXPECT_EQ(Addr::V4(10, 0, 0, 1).As16(), mapped.As16());
  auto zoned = *ParseAddr("fe80::1%eth0");
  EXPECT_NE(zoned, *ParseAddr("fe80::1"));
  EXPECT_EQ(zoned.Unmap(), zoned);
  EXPECT_LT(Addr::V4(1, 2, 3, 4), *ParseAddr("::1"));
  EXPECT_TRUE(ParseAddr("127.0.0.9")->IsLoopback());
  EXPECT_TRUE(ParseAddr("::")->IsUnspecified());
}

TEST(NetipAddrPort, TextForms) {
  EXPECT_EQ(AddrPort(Addr::V4(1, 2, 3, 4), 80).String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort(*ParseAddr("fe80::1%eth0"), 443).String(), "[fe80::1%eth0]:443");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  auto parsed = ParseAddrPort("[2001:db8::1]:8443");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port(), 8443);
  for (std::string_view bad :
       {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[1.2.3.4]:80", "::1:80", "example.test:80"}) {
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  }
}

TEST(NetipHostPort, SplitAndJoin) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::string_view port;
  };
  const Case ok[] = {
      {"example.test:80", "example.test", "80"},
      {"[::1]:53", "::1", "53"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {"example.test:abc", "example.test", "abc"},
  };
  for (const auto& c : ok) {
    auto split = SplitHostPort(c.in);
    ASSERT_TRUE(split) << c.in;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"example.test", "address example.test: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]:53:1", "address [::1]:53:1: too many colons in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"a]:53", "address a]:53: unexpected ']' in address"},
      {"a[:53", "address a[:53: unexpected '[' in address"},
  };
  for (const auto& [in, text] : bad) {
    auto split = SplitHostPort(in);
    ASSERT_FALSE(split) << in;
    EXPECT_EQ(split.error().Text(), text);
  }
  EXPECT_EQ(JoinHostPort("::1", uint16_t{53}), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.test", "80"), "example.test:80");
}

}  // namespace
}  // namespace tessik::netip
