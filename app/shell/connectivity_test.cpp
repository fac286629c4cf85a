#include "shell/connectivity.h"

#include <gtest/gtest.h>

#include "model/providers.h"

namespace tessik::app::shell {
namespace {

TEST(LocalIp, ChoiceOfAddress) {
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing but loopback and link-local (already left out)", {}, ""},
      {"an interface without addresses", {{"docker0", {}, {}}}, ""},
      {"WLAN by its name beats a wired IPv4, with its IPv6",
       {{"Ethernet 2", {"10.0.0.5"}, {}}, {"WLAN", {}, {"2001:db8::7"}}},
       "2001:db8::7"},
      {"eth0 beats an earlier interface",
       {{"enp3s0", {"10.1.1.1"}, {}}, {"eth0", {"10.2.2.2"}, {}}},
       "10.2.2.2"},
      {"eth1 is not preferred by name",
       {{"eth1", {}, {"2001:db8::1"}}, {"br0", {"10.3.3.3"}, {}}},
       "10.3.3.3"},
      {"IPv4 before IPv6 on one interface",
       {{"wlp2s0", {"192.168.1.23"}, {"2001:db8::2"}}},
       "192.168.1.23"},
      {"equal ones keep the system's order",
       {{"veth0", {"10.9.0.1"}, {}}, {"veth1", {"10.9.0.2"}, {}}},
       "10.9.0.1"},
      {"upper-case Wi-Fi counts",
       {{"br0", {"10.3.3.3"}, {}}, {"Wi-Fi", {}, {"2001:db8::9"}}},
       "2001:db8::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pickLocalIp(c.interfaces), c.expected);
  }
  EXPECT_EQ(connectionKinds({}), std::vector<std::string>{"none"});
  EXPECT_EQ(connectionKinds({{"wlan0", {"10.0.0.2"}, {}}, {"tun0", {"198.18.0.1"}, {}}}),
            (std::vector<std::string>{"wifi", "vpn"}));
}

TEST(LocalIp, BurstsLeadToOneLookUpAndStaleOnesWriteNothing) {
  auto timers = std::make_shared<FakeTimers>();
  Debouncer debouncer(timers);
  state::Container c;
  int lookUps = 0;
  bool failing = false;
  LocalIpUpdater updater(c, timers, debouncer,
                         [&]() -> std::expected<std::vector<NetInterface>, std::string> {
                           ++lookUps;
                           if (failing) return std::unexpected(std::string("no netlink"));
                           return std::vector<NetInterface>{{"eth0", {"10.0.0.8"}, {}}};
                         });
  c.set(providers::localIpProvider, std::optional<std::string>("old"));
  // Three changes 100 ms apart: one look-up 500 ms after the last; none shown for 300 ms.
  updater.handleConnectivityChange({"ethernet"});
  timers->advance(100);
  updater.handleConnectivityChange({"wifi"});
  timers->advance(100);
  updater.handleConnectivityChange({"ethernet", "vpn"});
  timers->advance(499);
  EXPECT_EQ(c.read(providers::localIpProvider), "old");
  timers->advance(1);
  EXPECT_EQ(c.read(providers::localIpProvider), std::nullopt);
  timers->advance(299);
  EXPECT_EQ(lookUps, 0);
  timers->advance(1);
  EXPECT_EQ(lookUps, 1);
  EXPECT_EQ(c.read(providers::localIpProvider), "10.0.0.8");

  // The same kinds again are no change.
  updater.handleConnectivityChange({"ethernet", "vpn"});
  timers->advance(1000);
  EXPECT_EQ(lookUps, 1);

  // Two overlapping look-ups: only the newer writes.
  updater.updateLocalIp();
  timers->advance(200);
  updater.updateLocalIp();
  timers->advance(100);
  EXPECT_EQ(lookUps, 1);
  timers->advance(200);
  EXPECT_EQ(lookUps, 2);

  // A failing listing leaves none until the next change.
  failing = true;
  updater.updateLocalIp();
  timers->advance(300);
  EXPECT_EQ(c.read(providers::localIpProvider), std::nullopt);
}

TEST(LocalIp, TheRealListingLeavesOutLoopback) {
  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  for (const auto& i : *interfaces) {
    for (const auto& a : i.ipv4) EXPECT_NE(a.rfind("127.", 0), 0u) << i.name;
    for (const auto& a : i.ipv6) EXPECT_NE(a, "::1") << i.name;
  }
}

}  // namespace
}  // namespace tessik::app::shell
