#include "common/net/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace tessik::net {
namespace {

TEST(IpAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
    int family;
  };
  for (auto c :
       {Case{"1.2.3.4", "1.2.3.4", 4}, Case{"0.0.0.0", "0.0.0.0", 4},
        Case{"255.255.255.255", "255.255.255.255", 4}, Case{"9.10.99.100", "9.10.99.100", 4},
        Case{"::1", "::1", 6}, Case{"2001:db8::1", "2001:db8::1", 6},
        Case{"fe80::1%eth0", "fe80::1%eth0", 6}, Case{"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6}}) {
    auto ip = IpAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4() ? 4 : 6, c.family);
  }
  for (auto bad : {"", "1.2.3", "example.com", "1.2.3.4%eth0", "fe80::1%"}) {
    EXPECT_FALSE(IpAddr::Parse(bad)) << bad;
  }
  EXPECT_EQ(IpAddr::Parse("::ffff:10.0.0.1")->Unmap(), IpAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(IpAddr().String(), "");
}

// The C library's text of every address shape: zero runs of each length and place (ties,
// runs of one, at either end), the embedded IPv4 forms and groups of every width, then random
// addresses made mostly of zero groups. AppendTo adds the same text after what is there.
TEST(IpAddr, FormatsAsTheCLibrary) {
  auto expect = [](const std::array<uint8_t, 16>& bytes) {
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), want, sizeof want), nullptr);
    IpAddr ip = IpAddr::V6(bytes);
    EXPECT_EQ(ip.String(), want);
    std::string out = "at ";
    ip.AppendTo(out);
    EXPECT_EQ(out, std::string("at ") + want);
  };
  auto words = [](std::array<uint16_t, 8> w) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<uint8_t>(w[i] >> 8);
      b[2 * i + 1] = static_cast<uint8_t>(w[i]);
    }
    return b;
  };
  for (auto w : std::initializer_list<std::array<uint16_t, 8>>{
           {0, 0, 0, 0, 0, 0, 0, 0},           {0, 0, 0, 0, 0, 0, 0, 1},
           {1, 0, 0, 0, 0, 0, 0, 0},           {1, 0, 1, 0, 1, 0, 1, 0},
           {1, 0, 0, 1, 0, 0, 1, 1},           {1, 0, 0, 1, 0, 0, 0, 1},
           {0, 0, 1, 0, 0, 0, 1, 1},           {0, 0, 0, 0, 0, 0, 0x102, 0x304},
           {0, 0, 0, 0, 0, 0xffff, 0x102, 0x304}, {0, 0, 0, 0, 0, 0xfffe, 0x102, 0x304},
           {0, 0, 0, 0, 0, 0xffff, 0, 0},     {0, 0, 0, 0, 0, 0, 0, 0xffff},
           {0xfe80, 0, 0, 0, 0, 0, 0, 1},      {0x2001, 0xdb8, 0xa, 0xab, 0xabc, 0xabcd, 0xf, 0},
           {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}}) {
    expect(words(w));
  }
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint16_t, 8> w{};
    for (auto& word : w) {
      const uint32_t r = random();
      word = r % 3 != 0 ? 0 : static_cast<uint16_t>(r >> 8 >> (r % 13));
    }
    expect(words(w));
  }
  IpAddr zoned = *IpAddr::Parse("fe80::1%eth0");
  std::string out = "[";
  zoned.AppendTo(out);
  EXPECT_EQ(out, "[fe80::1%eth0");
}

// The zone is kept out of line: copies own their own text, an empty zone is no zone, and
// equality, order and hashing see the text, not where it is kept.
TEST(IpAddr, ZoneIsAValue) {
  IpAddr zoned = *IpAddr::Parse("fe80::1%eth0");
  IpAddr copy = zoned;
  EXPECT_EQ(copy, zoned);
  EXPECT_EQ(copy.Zone(), "eth0");
  EXPECT_EQ(IpAddrHash{}(copy), IpAddrHash{}(zoned));
  IpAddr other = zoned.WithZone("eth1");
  EXPECT_NE(other, zoned);
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_LT(zoned, other);
  copy = other;
  EXPECT_EQ(copy.String(), "fe80::1%eth1");
  copy = IpAddr::V4(1, 2, 3, 4);
  EXPECT_EQ(copy.Zone(), "");
  IpAddr moved = std::move(other);
  EXPECT_EQ(moved.String(), "fe80::1%eth1");
  const IpAddr bare = zoned.WithZone("");
  EXPECT_EQ(bare, *IpAddr::Parse("fe80::1"));
  EXPECT_EQ(bare.String(), "fe80::1");
  EXPECT_EQ(IpAddr::V4(1, 2, 3, 4).WithZone("eth0"), IpAddr::V4(1, 2, 3, 4));
}

TEST(Addr, TextsAndKinds) {
  EXPECT_EQ(Addr::Tcp(IpAddr::V4(127, 0, 0, 1), 80).String(), "127.0.0.1:80");
  EXPECT_EQ(Addr::Udp(*IpAddr::Parse("::1"), 53).String(), "[::1]:53");
  EXPECT_EQ(Addr::Udp(IpAddr::V4Any(), 0).Network(), "udp");
  Addr custom = Addr::Custom("my-proxy", "conn-7", Addr::Udp(IpAddr::V4(10, 0, 0, 2), 5000));
  EXPECT_EQ(custom.Network(), "my-proxy");
  EXPECT_EQ(custom.String(), "conn-7");
  ASSERT_NE(custom.RawAddr(), nullptr);
  EXPECT_EQ(custom.RawAddr()->Port(), 5000);
  EXPECT_EQ(custom.ToSocks(), SocksAddress(IpAddr::V4(10, 0, 0, 2), 5000));
  EXPECT_FALSE(Addr().IsValid());
}

TEST(SocksAddress, ParseAndConvert) {
  auto d = SocksAddress::Parse("example.com:443");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsFqdn());
  EXPECT_EQ(d->ToAddr().String(), "example.com:443");
  EXPECT_TRUE(d->ToAddr().IsDomain());
  auto v6 = SocksAddress::Parse("[2001:db8::1]:53");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->IsIp());
  EXPECT_EQ(v6->ToAddr(), Addr::Udp(*IpAddr::Parse("2001:db8::1"), 53));
  for (auto bad : {"example.com", "a:99999", "[::1]53", ":80", "::1:80"}) {
    EXPECT_FALSE(SocksAddress::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessik::net
