// What a "hysteria2" proxy map makes of its settings before any connection: the refusals and
// what reaches the client.

#include "adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"

namespace tessik::outbound {
namespace {

Result<std::shared_ptr<adapter::Proxy>> ParseHy2(nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {{"type", "hysteria2"}, {"name", "h"}, {"server", "h2.test"}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  return adapter::ParseProxy(map);
}

const transport::hysteria2::ClientOptions& Hy2Settings(const adapter::Proxy& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy.Adapter());
  return dynamic_cast<const Hysteria2&>(*wrapper->Wrapped()).ClientSettings();
}

TEST(Hysteria2AdapterTest, RefusalsComeInTheirOrder) {
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {{{"port", 443}, {"obfs", "salamander"}}, "missing obfs password"},
      {{{"port", 443}, {"obfs", "xplus"}}, "missing obfs password"},
      {{{"port", 443}, {"obfs", "xplus"}, {"obfs-password", "x"}}, "unknown obfs type: xplus"},
      {{{"ports", "*"}}, "invalid port"},
      {nlohmann::ordered_json::object(), "invalid port"},
      {{{"ports", "443-70000"}}, "invalid range: 443-70000"},
  };
  for (const auto& [extra, want] : cases) {
    auto proxy = ParseHy2(extra);
    ASSERT_FALSE(proxy) << extra.dump();
    EXPECT_EQ(proxy.error().Text(), want) << extra.dump();
  }
}

TEST(Hysteria2AdapterTest, SettingsReachTheClient) {
  using std::chrono::seconds;
  auto hop = ParseHy2({{"ports", "443-453"}});
  ASSERT_TRUE(hop) << hop.error().Text();
  const auto& h = Hy2Settings(**hop);
  EXPECT_EQ(h.serverPorts.size(), 11u);
  EXPECT_EQ(h.hopIntervalMin, seconds(30));
  EXPECT_EQ(h.hopIntervalMax, seconds(30));
  EXPECT_EQ(h.serverAddress, "h2.test:0");
  EXPECT_EQ(h.udpMTU, 1197u);
  EXPECT_EQ(h.sendBps, 0u);  // no "up": the client relies on BBR
  EXPECT_TRUE(h.installBBR);

  auto pair = ParseHy2({{"ports", "443,853"}, {"hop-interval", "3"}});
  ASSERT_TRUE(pair);
  EXPECT_EQ(Hy2Settings(**pair).serverPorts, (std::vector<uint16_t>{443, 853}));
  EXPECT_EQ(Hy2Settings(**pair).hopIntervalMin, seconds(5));
  EXPECT_EQ(Hy2Settings(**pair).hopIntervalMax, seconds(5));
  auto reversed = ParseHy2({{"ports", "443"}, {"hop-interval", "60-10"}});
  ASSERT_TRUE(reversed);
  EXPECT_EQ(Hy2Settings(**reversed).hopIntervalMin, seconds(10));
  EXPECT_EQ(Hy2Settings(**reversed).hopIntervalMax, seconds(60));

  auto full = ParseHy2({{"port", 8443},
                     {"up", "40 Mbps"},
                     {"down", "junk"},
                     {"obfs", "salamander"},
                     {"obfs-password", "cover"},
                     {"udp-mtu", 1300},
                     {"initial-stream-receive-window", 4096}});
  ASSERT_TRUE(full) << full.error().Text();
  const auto& f = Hy2Settings(**full);
  EXPECT_TRUE(f.serverPorts.empty());
  EXPECT_EQ(f.sendBps, 5000000u);
  EXPECT_EQ(f.receiveBps, 0u);
  EXPECT_EQ(f.salamanderPassword, "cover");
  EXPECT_EQ(f.udpMTU, 1300u);
  EXPECT_EQ(f.quic.initialStreamWindow, 4096u);
  EXPECT_EQ((*full)->Addr(), "h2.test:8443");
  EXPECT_TRUE((*full)->SupportUDP());
}

}  // namespace
}  // namespace tessik::outbound
