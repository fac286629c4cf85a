// The Shadowsocks adapter with the "kcptun" plug-in against Debian's kcptun-server, which
// forwards each multiplexed stream to ss-server: every cipher both ends have, compression off,
// another timing preset and no error correction, each judged by a page fetched through it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/parser.h"
#include "testing/adapter_route.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "transport/kcptun/comp.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

class KcptunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"ss-server", "kcptun-server", "curl"}) {
      if (!testing::FindProgram(p)) GTEST_SKIP() << p << " missing";
    }
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
    ssPort_ = testing::FreeLoopbackPort();
    auto ss = testing::PeerProcess::Start(
        {*testing::FindProgram("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(ssPort_), "-k",
         "ss secret", "-m", "aes-128-gcm", "-t", "5"},
        dir_.path() + "/ss.log");
    ASSERT_TRUE(ss) << ss.error().Text();
    ss_ = std::move(*ss);
    ASSERT_TRUE(ss_->WaitForPortLine("listening at 127.0.0.1:"));
  }

  // kcptun-server in front of ss-server on a free UDP port, with more arguments.
  std::unique_ptr<testing::PeerProcess> StartKcptun(uint16_t& port,
                                                    const std::vector<std::string>& extra) {
    port = testing::FreeLoopbackPort();
    std::vector<std::string> argv = {*testing::FindProgram("kcptun-server"),
                                     "-l",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-t",
                                     "127.0.0.1:" + std::to_string(ssPort_),
                                     "--key",
                                     "kcp secret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = testing::PeerProcess::Start(argv, dir_.path() + "/kcptun.log");
    if (!process) return nullptr;
    return std::move(*process);
  }

  nlohmann::ordered_json Node(uint16_t port, const nlohmann::ordered_json& opts) {
    nlohmann::ordered_json map = {{"type", "ss"},
                                  {"name", "ss"},
                                  {"server", "127.0.0.1"},
                                  {"port", port},
                                  {"cipher", "aes-128-gcm"},
                                  {"password", "ss secret"},
                                  {"plugin", "kcptun"}};
    map["plugin-opts"] = opts;
    map["plugin-opts"]["key"] = "kcp secret";
    return map;
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  std::unique_ptr<testing::PeerProcess> ss_;
  uint16_t ssPort_ = 0;
  testing::TempDir dir_;
};

// A kcptun-server with the same settings carries a page and 2 MiB intact; the server always
// starts before the client's first packet can matter, as KCP resends what it sent too early.
TEST_F(KcptunE2ETest, SettingsBothEndsShare) {
  struct Case {
    std::vector<std::string> server;
    nlohmann::ordered_json client;
  } cases[] = {
      {{"--crypt", "aes"}, {{"crypt", "aes"}}},
      {{"--crypt", "aes-128"}, {{"crypt", "aes-128"}}},
      {{"--crypt", "aes-192"}, {{"crypt", "aes-192"}}},
      {{"--crypt", "salsa20"}, {{"crypt", "salsa20"}}},
      {{"--crypt", "3des"}, {{"crypt", "3des"}}},
      {{"--crypt", "none"}, {{"crypt", "none"}}},
      {{"--crypt", "blowfish"}, {{"crypt", "blowfish"}}},
      {{"--crypt", "twofish"}, {{"crypt", "twofish"}}},
      {{"--crypt", "cast5"}, {{"crypt", "cast5"}}},
      {{"--crypt", "tea"}, {{"crypt", "tea"}}},
      {{"--crypt", "xtea"}, {{"crypt", "xtea"}}},
      {{"--crypt", "xor"}, {{"crypt", "xor"}}},
      {{"--nocomp"}, {{"nocomp", true}}},
      {{"--mode", "fast3"}, {{"mode", "fast3"}}},
      {{"--smuxver", "2"}, {{"smuxver", 2}}},
      {{"--ds", "0", "--ps", "0"}, {{"datashard", 0}, {"parityshard", 0}}},
  };
  std::string body(2 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  origin_->Write("big.bin", body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.dump());
    uint16_t port = 0;
    auto kcp = StartKcptun(port, c.server);
    ASSERT_TRUE(kcp);
    auto map = Node(port, c.client);
    // Zero shards are not the defaults: they are read as unset, so -1 says "none".
    if (c.client.contains("datashard")) {
      map["plugin-opts"]["datashard"] = -1;
      map["plugin-opts"]["parityshard"] = -1;
    }
    auto proxy = adapter::ParseProxy(map);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    AdapterRoute route(*proxy);
    auto ran = route.Curl({origin_->Url("/index.html")}, 10s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << kcp->Log();
    EXPECT_EQ(ran.out, "hello\n");
    ran = route.Curl({origin_->Url("/big.bin")}, 60s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << kcp->Log();
    EXPECT_TRUE(ran.out == body);
  }
}

// Options the client cannot serve fail when the node loads, with the plug-in named.
TEST(KcptunOptionsTest, RefusedAtConstruction) {
  struct Case {
    nlohmann::ordered_json opts;
    std::string error;
  } cases[] = {
      {{{"conn", -1}}, "conn -1 leaves no usable session slot"},
      {{{"conn", 65536}}, "conn 65536 leaves no usable session slot"},
      {{{"crypt", "aes-128-gcm"}}, "cipher aes-128-gcm is not supported"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json map = {{"type", "ss"},
                                  {"name", "ss"},
                                  {"server", "127.0.0.1"},
                                  {"port", 1},
                                  {"cipher", "aes-128-gcm"},
                                  {"password", "x"},
                                  {"plugin", "kcptun"},
                                  {"plugin-opts", c.opts}};
    auto proxy = adapter::ParseProxy(map);
    ASSERT_FALSE(proxy) << c.opts.dump();
    EXPECT_NE(proxy.error().Text().find("ss 127.0.0.1:1 initialize kcptun-plugin error"),
              std::string::npos)
        << proxy.error().Text();
    EXPECT_NE(proxy.error().Text().find(c.error), std::string::npos) << proxy.error().Text();
  }
}

}  // namespace
}  // namespace tessik::outbound
