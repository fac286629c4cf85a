// The parts of the parse that read the machine's interfaces, in a namespace whose interfaces the
// test chooses: the "lan" hosts value and the IPv6 gate.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "component/iface/iface.h"
#include "config/config.h"
#include "testing/netns.h"

namespace tessik::config {
namespace {

class ConfigNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = testing::NetNs::Create("cfg", why);
    if (!ns_) GTEST_SKIP() << why;
    ASSERT_EQ(ns_->Exec({"ip", "link", "add", "tskc0", "type", "veth", "peer", "name", "tskc0p"}),
              0);
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "tskc0"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "tskc0"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", "tskc0", "up"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", "tskc0p", "up"}), 0);
  }
  void TearDown() override {
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
    iface::ResetCache();
  }

  // Parses on a thread inside the namespace, so the interface list is the namespace's.
  Result<Config> ParseInside(const std::string& document) {
    std::optional<Result<Config>> result;
    std::thread inside([&] {
      if (!ns_->EnterOnThisThread()) {
        result = Fail("cannot enter the namespace");
        return;
      }
      iface::ResetCache();
      result = Parse(document);
    });
    inside.join();
    return std::move(*result);
  }

  std::unique_ptr<testing::NetNs> ns_;
};

constexpr const char* kIPv6Document =
    "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: \"fdfe:1::/64\"}\n";

TEST_F(ConfigNetnsTest, LanListsTheInterfaceAddressesOthersCanReach) {
  // The link-local IPv6 addresses of both ends and the loopback addresses are left out.
  auto config = ParseInside("hosts: {me.test: lan}\n");
  ASSERT_TRUE(config) << config.error().Text();
  const auto* node = config->Hosts->Search("me.test");
  ASSERT_NE(node, nullptr);
  std::vector<std::string> ips;
  for (const auto& ip : node->Data().IPs) ips.push_back(ip.String());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
}

TEST_F(ConfigNetnsTest, WithoutGlobalIPv6TheGateDropsTheIPv6FakeRange) {
  auto config = ParseInside(kIPv6Document);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_FALSE(config->DNS.FakeIPRange6);
  EXPECT_EQ(config->DNS.FakeIPPool6, nullptr);
  EXPECT_NE(config->DNS.FakeIPPool, nullptr);

  setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  config = ParseInside(kIPv6Document);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_NE(config->DNS.FakeIPPool6, nullptr);
}

TEST_F(ConfigNetnsTest, AGlobalIPv6AddressKeepsTheIPv6FakeRange) {
  ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "2001:db8::1/64", "dev", "tskc0", "nodad"}), 0);
  auto config = ParseInside(kIPv6Document);
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->DNS.FakeIPRange6);
  EXPECT_EQ(config->DNS.FakeIPRange6->Addr().String(), "fdfe:1::");
  EXPECT_NE(config->DNS.FakeIPPool6, nullptr);

  // "lan" now lists the global IPv6 address as well.
  config = ParseInside("hosts: {me.test: lan}\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Hosts->Search("me.test")->Data().IPs.size(), 3u);
}

}  // namespace
}  // namespace tessik::config
