// The frame of configured listeners: listen addresses from "listen" and "port", the stores of
// "users", equality of configurations, and the LAN guard of their addresses.

#include <gtest/gtest.h>

#include "listener/inbound/forward_kinds.h"
#include "listener/inbound/proxy_kinds.h"

namespace tessik::listener::inbound {
namespace {

TEST(ConfiguredListenerBase, Addresses) {
  struct Case {
    std::string listen;
    std::string port;
    std::string addresses;  // with LAN access on; or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {"", "", "0.0.0.0:0", true},
      {"", "*", "0.0.0.0:0", true},
      {"::", "7890,7891", "[::]:7890,[::]:7891", true},
      {"127.0.0.1", "7892-7890", "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892", true},
      {"127.0.0.1", "80/80", "127.0.0.1:80,127.0.0.1:80", true},
      {"fe80::1%eth0", "1", "[fe80::1%eth0]:1", true},
      {"127.0.0.1", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29",
       "intRanges error, too many ranges to use, maximum support 28 ranges", false},
      {"127.0.0.1", "80-x", "invalid range: 80-x", false},
      {"localhost", "80", "ParseAddr(\"localhost\"): unable to parse IP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.port);
    BaseOption option;
    option.NameStr = "n";
    option.Listen = c.listen;
    option.Port = c.port;
    auto base = Base::New(option);
    ASSERT_EQ(base.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(base.error().Text(), c.addresses);
      continue;
    }
    EXPECT_EQ(base->RawAddress(true), c.addresses);
    if (c.listen.empty()) {
      EXPECT_EQ(option.Listen, "0.0.0.0");  // the default goes into the stored configuration
    }
  }
}

TEST(ConfiguredListenerBase, LanGuard) {
  struct Case {
    std::string address;
    std::string withoutLan;
  };
  std::vector<Case> cases = {
      {"0.0.0.0:7890", "127.0.0.1:7890"},   {":7890", "127.0.0.1:7890"},
      {"[::]:7890", "[::1]:7890"},          {"192.168.1.2:7890", "127.0.0.1:7890"},
      {"127.0.0.2:7890", "127.0.0.2:7890"}, {"[::1]:7890", "[::1]:7890"},
      {"localhost:53", "localhost:53"},     {"[::ffff:10.0.0.1]:1", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanGuard(c.address, false), c.withoutLan) << c.address;
    EXPECT_EQ(LanGuard(c.address, true), c.address) << c.address;
  }
}

TEST(ConfiguredListenerBase, UsersAndEquality) {
  AuthUsers absent;
  EXPECT_EQ(GetAuthStore(absent), auth::DefaultAuthStore());
  AuthUsers empty = std::vector<AuthUser>{};
  EXPECT_EQ(GetAuthStore(empty), auth::NilAuthStore());
  AuthUsers one = std::vector<AuthUser>{{"u", "p"}};
  auto store = GetAuthStore(one);
  ASSERT_NE(store, auth::DefaultAuthStore());
  ASSERT_TRUE(store->Authenticator());
  EXPECT_TRUE(store->Authenticator()->Verify("u", "p"));

  auto mixed = [](std::string proxy) {
    MixedOption o;
    o.Base.NameStr = "m";
    o.Base.Port = "7890";
    o.Base.SpecialProxy = std::move(proxy);
    return o;
  };
  using MixedConfig = Options<MixedOption>;
  EXPECT_TRUE(MixedConfig(mixed("")).Equal(MixedConfig(mixed(""))));
  EXPECT_FALSE(MixedConfig(mixed("")).Equal(MixedConfig(mixed("P"))));
  auto noUdp = mixed("");
  noUdp.UDP = false;
  EXPECT_FALSE(MixedConfig(mixed("")).Equal(MixedConfig(noUdp)));
  // An empty users list (no authentication) is not an absent one (the global users).
  auto withUsers = mixed("");
  withUsers.Users = empty;
  EXPECT_FALSE(MixedConfig(mixed("")).Equal(MixedConfig(withUsers)));
  // Options of different kinds never equal each other.
  SocksOption socks;
  socks.Base = mixed("").Base;
  EXPECT_FALSE(MixedConfig(mixed("")).Equal(Options<SocksOption>(socks)));
}

}  // namespace
}  // namespace tessik::listener::inbound
