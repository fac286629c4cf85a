#include "component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessik::cidr {
namespace {

net::IpAddr Ip(std::string_view text) {
  auto ip = net::IpAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(net::IpAddr());
}

IpCidrSet Build(std::initializer_list<const char*> prefixes) {
  IpCidrSet set;
  for (const char* p : prefixes) EXPECT_TRUE(set.AddIpCidrForString(p).has_value()) << p;
  EXPECT_TRUE(set.Merge().has_value());
  return set;
}

TEST(IpCidrSetTest, MergeNormalForm) {
  struct Case {
    std::initializer_list<const char*> prefixes;
    size_t ranges;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "10.1.0.0/16"}, 1},                 // contained
      {{"10.0.0.0/9", "10.128.0.0/9"}, 1},                // adjacent halves
      {{"10.0.0.0/24", "10.0.2.0/24"}, 2},                // gap of one /24
      {{"255.255.255.255/32", "255.255.255.254/32"}, 1},  // top of the IPv4 space
      {{"0.0.0.0/0", "::/0"}, 2},                         // families never join
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "::/1"}, 2},
      {{"2001:db8::/33", "2001:db8:8000::/33", "1.2.3.4/32"}, 2},
  };
  for (const auto& c : cases) {
    IpCidrSet set = Build(c.prefixes);
    EXPECT_EQ(set.Size(), c.ranges) << *c.prefixes.begin();
  }
  auto ranges = Build({"10.0.0.0/9", "10.128.0.0/9"}).Ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].first.String(), "10.0.0.0");
  EXPECT_EQ(ranges[0].last.String(), "10.255.255.255");
  // IPv4 sorts before IPv6 whatever the insertion order.
  ranges = Build({"::/127", "9.9.9.9/32"}).Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].first.Is4());
}

TEST(IpCidrSetTest, Membership) {
  IpCidrSet set = Build({"0.0.0.0/0", "2001:db8::/32", "192.168.1.77/24"});
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"1.2.3.4", true},          {"255.255.255.255", true},
      {"::ffff:1.2.3.4", false},  // IPv4-mapped counts as IPv6 here
      {"2001:db8::1", true},      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::", false},      {"fe80::1%eth0", false},
      {"2001:db8::1%eth0", true},  // the zone is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(set.IsContain(Ip(c.ip)), c.in) << c.ip;
  EXPECT_FALSE(set.IsContain(net::IpAddr()));

  IpCidrSet empty;
  EXPECT_FALSE(empty.MatchIp(Ip("1.1.1.1")));
}

TEST(IpCidrSetTest, AddErrors) {
  IpCidrSet set;
  EXPECT_FALSE(set.AddIpCidrForString("1.2.3.4").has_value());  // bare address
  EXPECT_FALSE(set.AddIpCidrForString("1.2.3.4/33").has_value());
  EXPECT_FALSE(set.AddIpCidrForString("x/8").has_value());
  auto st = set.AddIpCidr(net::Prefix());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "not valid ipcidr range: invalid Prefix");
  EXPECT_TRUE(set.IsEmpty());
}

TEST(IpCidrSetTest, SerialisedForm) {
  // One range for 10.0.0.0/8, IPv4 stored in its mapped form.
  const std::string wire = std::string("\x01", 1) + std::string(7, '\0') + "\x01" +
                           std::string(10, '\0') + "\xff\xff\x0a" + std::string(3, '\0') +
                           std::string(10, '\0') + "\xff\xff\x0a\xff\xff\xff";
  std::ostringstream out;
  ASSERT_TRUE(Build({"10.0.0.0/8"}).Write(out).has_value());
  EXPECT_EQ(out.str(), wire);

  std::istringstream in(wire);
  auto set = ReadIpCidrSet(in);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->IsContain(Ip("10.1.2.3")));
  EXPECT_FALSE(set->IsContain(Ip("::ffff:10.1.2.3")));

  struct Bad {
    std::string bytes;
    const char* error;
  };
  const Bad bad[] = {
      {"", "EOF"},
      {"\x02", "version is invalid"},
      {std::string("\x01", 1) + std::string(8, '\0'), "length is invalid"},
      {"\x01\xff\xff\xff\xff\xff\xff\xff\xff", "length is invalid"},  // negative
      {"\x01\x7f\xff\xff\xff\xff\xff\xff\xff", "EOF"},                // a huge count with no data
      {wire.substr(0, wire.size() - 1), "EOF"},
  };
  for (const auto& b : bad) {
    std::istringstream bin(b.bytes);
    auto r = ReadIpCidrSet(bin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

}  // namespace
}  // namespace tessik::cidr
