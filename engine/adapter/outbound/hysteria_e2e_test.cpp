// The "hysteria" adapter against the version 1 test server on loopback, to echo peers: streams
// and fragmented UDP under each carrier, and a refused password.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "common/net/io.h"
#include "testing/adapter_route.h"
#include "testing/echo_peers.h"
#include "testing/hysteria_server.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<adapter::Proxy> HyProxy(uint16_t port, nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {
      {"type", "hysteria"}, {"name", "h"},   {"server", "127.0.0.1"}, {"port", port},
      {"up", "100"},        {"down", "100"}, {"auth-str", "secret"},  {"skip-cert-verify", true}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  auto proxy = adapter::ParseProxy(map);
  EXPECT_TRUE(proxy) << proxy.error().Text();
  return proxy ? *proxy : nullptr;
}

TEST(HysteriaAdapterE2ETest, StreamsAndFragmentedPacketsUnderEachCarrier) {
  testing::TcpEcho tcp;
  testing::UdpEcho udp;
  auto executor = Workers::Default().Next();
  struct Case {
    std::string protocol, key;
  } cases[] = {{"udp", ""}, {"udp", "xplus"}, {"wechat-video", ""}, {"wechat-video", "xplus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.key);
    auto server = testing::HysteriaServer::Start(
        executor, {.auth = "secret", .protocol = c.protocol, .obfsKey = c.key});
    ASSERT_TRUE(server) << server.error().Text();
    nlohmann::ordered_json extra = {{"protocol", c.protocol}};
    if (!c.key.empty()) extra["obfs"] = c.key;
    auto proxy = HyProxy((*server)->Port(), extra);
    ASSERT_NE(proxy, nullptr);

    auto conn = BlockOn(
        executor,
        proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", tcp.Port())));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::vector<uint8_t> out(256 * 1024);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(BlockOn(executor, (*conn)->Write(out)));
    std::vector<uint8_t> back(out.size());
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
    ASSERT_TRUE(BlockOn(executor, net::ReadFull(**conn, back)));
    EXPECT_EQ(back, out);
    (void)(*conn)->Close();

    auto pc = BlockOn(executor,
                      proxy->ListenPacketContext(
                          context::Background(),
                          testing::Destination("127.0.0.1", udp.Port(), constant::NetWork::UDP)));
    ASSERT_TRUE(pc) << pc.error().Text();
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 17);
    const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), udp.Port());
    ASSERT_TRUE(BlockOn(executor, (*pc)->WriteTo(payload, to)));
    std::vector<uint8_t> got(65536);
    (void)(*pc)->SetReadDeadline(net::DeadlineAfter(10s));
    auto read = BlockOn(executor, (*pc)->ReadFrom(got));
    ASSERT_TRUE(read) << read.error().Text();
    got.resize(read->n);
    EXPECT_EQ(got, payload);
    (void)(*pc)->Close();
    (void)proxy->Close();
  }
}

TEST(HysteriaAdapterE2ETest, AWrongPasswordIsAnAuthError) {
  auto executor = Workers::Default().Next();
  auto server = testing::HysteriaServer::Start(executor, {.auth = "other"});
  ASSERT_TRUE(server) << server.error().Text();
  auto proxy = HyProxy((*server)->Port(), nlohmann::ordered_json::object());
  ASSERT_NE(proxy, nullptr);
  auto conn = BlockOn(
      executor, proxy->DialContext(context::Background(), testing::Destination("127.0.0.1", 9)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "auth error: wrong password");
  (void)proxy->Close();
}

}  // namespace
}  // namespace tessik::outbound
