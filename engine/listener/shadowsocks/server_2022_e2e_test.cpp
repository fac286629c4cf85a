// The 2022 methods end to end: our Shadowsocks adapter against our primary server on
// loopback, 10 MiB through curl and a DNS answer through the UDP side for every method.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "adapter/inbound/addition.h"
#include "common/base64/base64.h"
#include "listener/shadowsocks/server.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

std::string Pattern(size_t n) {
  std::mt19937 rng(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return base64::Encode(k);
}

// The server on a free port; its connections go straight out (not back into the route).
Result<std::unique_ptr<constant::MultiAddrListener>> StartServer(const std::string& method,
                                                                 const std::string& password,
                                                                 uint16_t& port) {
  port = testing::FreeLoopbackPort();
  config::ShadowsocksServer config;
  config.Enable = true;
  config.Listen = "127.0.0.1:" + std::to_string(port);
  config.Cipher = method;
  config.Password = password;
  config.Udp = true;
  return sing_shadowsocks::New(
      config, testing::DefaultTunnel(),
      {tessik::inbound::WithInName("ss-2022-test"), tessik::inbound::WithSpecialProxy("DIRECT")});
}

nlohmann::ordered_json Proxy(uint16_t port, const std::string& cipher,
                             const std::string& password) {
  return {{"type", "ss"}, {"name", "ss"},     {"server", "127.0.0.1"},
          {"port", port}, {"cipher", cipher}, {"password", password},
          {"udp", true}};
}

TEST(Shadowsocks2022E2ETest, OurClientAndServerCarryTenMiBAndDns) {
  auto dig = testing::FindProgram("dig");
  if (!dig || !testing::FindProgram("curl")) GTEST_SKIP() << "dig or curl missing";
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/ss2022.test/10.2.3.4"}, why);
  if (!dns) GTEST_SKIP() << why;
  const std::string body = Pattern(10 << 20);
  (*origin)->Write("big.bin", body);
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  struct Case {
    std::string method;
    size_t keySize;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", 16},       {"2022-blake3-aes-256-gcm", 32},
      {"2022-blake3-aes-128-ccm", 16},       {"2022-blake3-aes-256-ccm", 32},
      {"2022-blake3-chacha20-poly1305", 32}, {"2022-blake3-chacha8-poly1305", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string key = Key(c.keySize, static_cast<uint8_t>(c.keySize + c.method.size()));
    uint16_t port = 0;
    auto server = StartServer(c.method, key, port);
    ASSERT_TRUE(server) << server.error().Text();
    testing::AdapterRoute route(
        testing::MustParse(utils::Value::parse(Proxy(port, c.method, key).dump())));
    auto ran = route.Curl({(*origin)->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.status;
    EXPECT_TRUE(ran.out == body) << ran.out.size();
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer =
        testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()), "-b", client,
                             "+short", "+tries=3", "+time=2", "ss2022.test"},
                            "", 30s);
    EXPECT_EQ(answer.out, "10.2.3.4\n");
    (void)(*server)->Close();
  }
}

// A client holding another key never reaches the origin.
TEST(Shadowsocks2022E2ETest, AnotherKeyNeverReachesTheOrigin) {
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  (*origin)->Write("index.html", "hello\n");
  uint16_t port = 0;
  auto server = StartServer("2022-blake3-aes-128-gcm", Key(16, 1), port);
  ASSERT_TRUE(server) << server.error().Text();
  testing::AdapterRoute route(testing::MustParse(
      utils::Value::parse(Proxy(port, "2022-blake3-aes-128-gcm", Key(16, 2)).dump())));
  auto ran = route.Curl({"--max-time", "4", (*origin)->Url("/index.html")}, 60s);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_TRUE((*origin)->Requests().empty());
  (void)(*server)->Close();
}

}  // namespace
}  // namespace tessik::listener
