#include "component/iface/iface.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "testing/netns.h"

namespace tessik::iface {
namespace {

net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

net::Prefix P(const char* ip, int bits) {
  return {Ip(ip), bits};
}

TEST(IfaceTest, AddressesBecomePrefixes) {
  using detail::RawAddress;
  struct Case {
    RawAddress raw;
    std::optional<net::Prefix> want;
  };
  std::vector<uint8_t> m24 = {255, 255, 255, 0};
  std::vector<uint8_t> holes = {255, 0, 255, 0};
  std::vector<uint8_t> m64(16, 0);
  std::fill(m64.begin(), m64.begin() + 8, 0xff);
  std::vector<uint8_t> m128(16, 0xff);
  const Case cases[] = {
      {{Ip("192.168.1.5"), m24}, P("192.168.1.5", 24)},
      {{Ip("::ffff:192.168.1.5"), m24}, P("192.168.1.5", 24)},  // 4-byte mask unmaps
      {{Ip("192.168.1.5"), holes}, P("192.168.1.5", 0)},        // not a run of ones
      {{Ip("fe80::1%eth0"), m64}, P("fe80::1", 64)},            // zone dropped
      {{Ip("10.0.0.1"), std::nullopt}, P("10.0.0.1", 32)},
      {{Ip("::ffff:10.0.0.1"), std::nullopt}, P("10.0.0.1", 32)},
      {{Ip("2001:db8::1"), std::nullopt}, P("2001:db8::1", 128)},
      {{Ip("10.0.0.1"), m128}, std::nullopt},  // longer than the address
      {{net::IpAddr(), m24}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ToPrefix(c.raw), c.want) << c.raw.addr.String();
  }
}

Interface WithAddresses(std::vector<net::Prefix> addresses) {
  Interface i;
  i.Name = "eth9";
  i.Flags = FlagUp;
  i.Addresses = std::move(addresses);
  return i;
}

TEST(IfaceTest, PickAddressTowardsADestination) {
  Interface i = WithAddresses({P("169.254.1.2", 16), P("192.168.1.5", 24), P("fe80::5", 64),
                               P("2001:db8::5", 64), P("10.1.0.7", 16)});
  struct Case {
    bool v4;
    std::optional<net::IpAddr> dest;
    std::string want;
  };
  const Case cases[] = {
      {true, std::nullopt, "192.168.1.5"},       // the first that is not link-local
      {true, Ip("169.254.9.9"), "169.254.1.2"},  // the subnet wins, link-local or not
      {true, Ip("10.1.200.1"), "10.1.0.7"},     {true, Ip("::ffff:10.1.200.1"), "10.1.0.7"},
      {true, Ip("8.8.8.8"), "192.168.1.5"},     {false, std::nullopt, "2001:db8::5"},
      {false, Ip("fe80::77"), "fe80::5"},
  };
  for (const auto& c : cases) {
    auto got = c.v4 ? i.PickIPv4Addr(c.dest) : i.PickIPv6Addr(c.dest);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->Addr().String(), c.want);
  }
  Interface v4only = WithAddresses({P("192.168.1.5", 24)});
  auto none = v4only.PickIPv6Addr(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Same(ErrAddrNotFound()));
  EXPECT_EQ(none.error().Text(), "addr not found");
  Interface linkLocalOnly = WithAddresses({P("169.254.1.2", 16)});
  EXPECT_FALSE(linkLocalOnly.PickIPv4Addr(std::nullopt));
}

class IfaceTableTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::SetSource({}); }

  static detail::RawInterface Raw(int index, std::string name, bool up,
                                  std::vector<std::pair<const char*, int>> addresses) {
    detail::RawInterface raw;
    raw.info.Index = index;
    raw.info.Name = std::move(name);
    raw.info.Flags = up ? static_cast<uint32_t>(FlagUp) : 0u;
    for (auto [ip, bits] : addresses) {
      std::vector<uint8_t> mask(Ip(ip).Is4() ? 4 : 16, 0);
      for (int b = 0; b < bits; ++b) mask[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
      raw.addresses.push_back({Ip(ip), mask});
    }
    return raw;
  }
};

TEST_F(IfaceTableTest, LookupsByNameAndAddress) {
  auto unlisted = Raw(4, "ghost", true, {{"10.4.0.1", 8}});
  unlisted.addressesListed = false;
  detail::SetSource([unlisted] {
    return Result<std::vector<detail::RawInterface>>(std::vector<detail::RawInterface>{
        Raw(1, "wide", true, {{"10.0.0.1", 8}}),
        Raw(2, "narrow", true, {{"10.1.2.1", 24}, {"2001:db8::1", 64}}),
        Raw(3, "down", false, {{"10.9.9.1", 24}}),
        unlisted,
    });
  });
  EXPECT_EQ((*ResolveInterface("narrow"))->Index, 2);
  // Down: found by name, never by address.
  EXPECT_EQ((*ResolveInterface("down"))->Index, 3);
  EXPECT_FALSE(ResolveInterfaceByAddr(Ip("10.9.9.1")).has_value() &&
               (*ResolveInterfaceByAddr(Ip("10.9.9.1")))->Name == "down");
  EXPECT_FALSE(*IsLocalIp(Ip("10.9.9.1")));
  auto missing = ResolveInterface("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "interface not found");

  EXPECT_EQ((*ResolveInterfaceByAddr(Ip("10.1.2.1")))->Name, "narrow");    // exact
  EXPECT_EQ((*ResolveInterfaceByAddr(Ip("10.1.2.200")))->Name, "narrow");  // longest prefix
  EXPECT_EQ((*ResolveInterfaceByAddr(Ip("10.200.0.1")))->Name, "wide");
  EXPECT_EQ((*ResolveInterfaceByAddr(Ip("::ffff:10.1.2.9")))->Name, "narrow");
  EXPECT_EQ((*ResolveInterfaceByAddr(Ip("2001:db8::99")))->Name, "narrow");
  EXPECT_FALSE(ResolveInterfaceByAddr(Ip("192.0.2.1")));
  EXPECT_TRUE(*IsLocalIp(Ip("10.0.0.1")));
  EXPECT_FALSE(*IsLocalIp(Ip("10.0.0.2")));
}

TEST_F(IfaceTableTest, TableAndErrorsStandForTwentySecondsUntilReset) {
  int builds = 0;
  bool fail = true;
  detail::SetSource([&]() -> Result<std::vector<detail::RawInterface>> {
    ++builds;
    if (fail) return Fail(Error::New("netlink: permission denied"));
    return std::vector<detail::RawInterface>{Raw(1, "new0", true, {})};
  });
  auto first = ResolveInterface("new0");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "netlink: permission denied");
  fail = false;
  EXPECT_FALSE(ResolveInterface("new0"));  // the failure stands
  EXPECT_FALSE(IsLocalIp(Ip("10.0.0.1")));
  EXPECT_EQ(builds, 1);
  ResetCache();
  EXPECT_TRUE(ResolveInterface("new0"));
  EXPECT_EQ(builds, 2);
}

TEST(IfaceSystemTest, ListsTheLoopbackInterface) {
  ResetCache();
  auto lo = ResolveInterfaceByAddr(net::IpAddr::V4Loopback());
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_TRUE((*lo)->Flags & FlagLoopback);
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_EQ((*ResolveInterface((*lo)->Name))->Index, (*lo)->Index);
  EXPECT_TRUE(*IsLocalIp(net::IpAddr::V4Loopback()));
}

TEST(IfaceNetnsTest, NewInterfaceSeenOnlyAfterReset) {
  std::string why;
  auto ns = testing::NetNs::Create("if", why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "tskd0", "type", "veth", "peer", "name", "tskd0p"}), 0);
  ASSERT_EQ(ns->Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "tskd0"}), 0);
  auto onNs = [&](auto fn) {
    std::promise<decltype(fn())> result;
    boost::asio::post(ns->Worker().At(0), [&] { result.set_value(fn()); });
    return result.get_future().get();
  };
  onNs([] {
    ResetCache();
    return 0;
  });
  // Down: known by name, not by address.
  EXPECT_TRUE(onNs([] { return ResolveInterface("tskd0").has_value(); }));
  EXPECT_FALSE(onNs([] { return ResolveInterfaceByAddr(Ip("10.77.0.1")).has_value(); }));

  ASSERT_EQ(ns->Exec({"ip", "link", "set", "tskd0", "up"}), 0);
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "tskd1", "type", "veth", "peer", "name", "tskd1p"}), 0);
  EXPECT_FALSE(onNs([] { return ResolveInterface("tskd1").has_value(); }));
  onNs([] {
    ResetCache();
    return 0;
  });
  EXPECT_TRUE(onNs([] { return ResolveInterface("tskd1").has_value(); }));
  EXPECT_EQ(onNs([] {
              auto i = ResolveInterfaceByAddr(Ip("10.77.0.9"));
              return i ? (*i)->Name : i.error().Text();
            }),
            "tskd0");
  ResetCache();
}

}  // namespace
}  // namespace tessik::iface
