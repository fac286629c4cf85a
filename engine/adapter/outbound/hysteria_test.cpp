// What a "hysteria" proxy map makes of its settings before any connection: the refusals and
// what reaches the client.

#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"

namespace tessik::outbound {
namespace {

Result<std::shared_ptr<adapter::Proxy>> ParseHy(nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {{"type", "hysteria"}, {"name", "h"}, {"server", "h1.test"},
                                {"port", 443},        {"up", "100"}, {"down", "50 Mbps"}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  return adapter::ParseProxy(map);
}

const transport::hysteria::core::ClientOptions& HySettings(const adapter::Proxy& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy.Adapter());
  return dynamic_cast<const Hysteria&>(*wrapper->Wrapped()).ClientSettings();
}

TEST(HysteriaAdapterTest, Refusals) {
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      // The rate of "up" is read before "up-speed" is looked at.
      {{{"up", ""}, {"up-speed", 100}}, "invaild upload speed: "},
      {{{"down", "fast"}}, "invaild download speed: fast"},
      {{{"auth", "not base64!"}}, "illegal base64 data at input byte 3"},
      {{{"ports", "9000-"}}, "invalid port range"},
      {{{"ports", "1-2-3"}}, "invalid port range"},
      {{{"ports", "443,"}}, "invalid port"},
      {{{"ports", "70000"}}, "invalid port"},
      {{{"hop-interval", -1}}, "hysteria: hop-interval must not be negative"},
  };
  for (const auto& [extra, want] : cases) {
    auto proxy = ParseHy(extra);
    ASSERT_FALSE(proxy) << extra.dump();
    EXPECT_EQ(proxy.error().Text(), want) << extra.dump();
  }
}

TEST(HysteriaAdapterTest, SettingsReachTheClient) {
  auto plain = ParseHy({{"auth", "c2VjcmV0"}, {"auth-str", "ignored"}});
  ASSERT_TRUE(plain) << plain.error().Text();
  const auto& p = HySettings(**plain);
  EXPECT_EQ(p.sendBps, 100u * 125000);
  EXPECT_EQ(p.recvBps, 50u * 125000);
  EXPECT_EQ(p.auth, "secret");
  EXPECT_EQ(p.protocol, "udp");
  EXPECT_EQ(p.hopInterval, std::chrono::seconds(10));
  EXPECT_FALSE(p.obfuscator);
  EXPECT_EQ(p.quic.initialStreamWindow, 1572864u);
  EXPECT_EQ(p.quic.maxStreamWindow, 15728640u);
  EXPECT_EQ(p.quic.initialConnectionWindow, 6710886u);
  EXPECT_EQ(p.quic.maxConnectionWindow, 67108864u);
  EXPECT_EQ((*plain)->Addr(), "h1.test:443");

  auto tuned = ParseHy({{"down-speed", 20},
                        {"recv-window-conn", 8388608},
                        {"protocol", "udp"},
                        {"obfs-protocol", "wechat-video"},
                        {"ports", "443,8443"},
                        {"obfs", "key"},
                        {"auth-str", "plain"}});
  ASSERT_TRUE(tuned) << tuned.error().Text();
  const auto& t = HySettings(**tuned);
  EXPECT_EQ(t.recvBps, 20u * 125000);
  EXPECT_EQ(t.auth, "plain");
  EXPECT_EQ(t.protocol, "wechat-video");
  EXPECT_TRUE(t.serverPorts.empty());  // wechat-video keeps one port
  EXPECT_TRUE(t.obfuscator);
  EXPECT_EQ(t.quic.initialStreamWindow, 8388608u);
  EXPECT_EQ(t.quic.maxStreamWindow, 8388608u);
  EXPECT_EQ(t.quic.maxConnectionWindow, 67108864u);

  auto hop = ParseHy({{"ports", "9002-9000,443"}, {"hop-interval", 2}});
  ASSERT_TRUE(hop) << hop.error().Text();
  EXPECT_EQ(HySettings(**hop).serverPorts, (std::vector<uint16_t>{9000, 9001, 9002, 443}));
  EXPECT_EQ(HySettings(**hop).hopInterval, std::chrono::seconds(2));

  // "faketcp" builds; it fails at the first dial.
  EXPECT_TRUE(ParseHy({{"protocol", "faketcp"}}));
}

}  // namespace
}  // namespace tessik::outbound
