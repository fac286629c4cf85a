// The Shadowsocks server of "ss-config" against shadowsocks-libev's clients on loopback: curl
// through ss-local for every method family, dig through ss-tunnel's UDP side, and the slot's
// re-creation rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/inbound/access.h"
#include "adapter/inbound/listen.h"
#include "listener/listener.h"
#include "listener/shadowsocks/server.h"
#include "log/log.h"
#include "testing/bulk_body.h"
#include "testing/bulk_origin.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/raw_client.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "testing/v2ray_peer.h"
#include "testing/web_peers.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;
using testing::Ran;
using testing::RunBounded;

const std::string& TenMiB() {
  return testing::TenMiBBody();
}

std::string SSConfig(const std::string& method, const std::string& password, uint16_t port,
                     const std::string& host = "127.0.0.1") {
  return "ss://" + method + ":" + password + "@" + host + ":" + std::to_string(port);
}

class ShadowsocksServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramPath("ss-local").empty()) GTEST_SKIP() << "ss-local is not installed";
    SetAllowLan(false);
    auto origin = testing::BulkOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
  }
  void TearDown() override { StopListener(); }

  // curl through a SOCKS5 port; the body is returned.
  Ran Fetch(uint16_t socksPort, std::string* body) { return origin_->Fetch(socksPort, body); }

  testing::EngineTunnel tunnel_;
  testing::TempDir dir_;
  std::unique_ptr<testing::BulkOrigin> origin_;
};

TEST_F(ShadowsocksServerTest, SsLocalFetchesTenMiBWithEveryMethodFamily) {
  struct Case {
    std::string server;  // the method of "ss-config"
    std::string client;  // ss-local's
  };
  const std::vector<Case> cases = {
      {"aes-128-gcm", "aes-128-gcm"},
      {"aes-256-gcm", "aes-256-gcm"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
      // The classic server: stream methods and an AEAD name in another case.
      {"aes-128-cfb", "aes-128-cfb"},
      {"aes-256-ctr", "aes-256-ctr"},
      {"chacha20-ietf", "chacha20-ietf"},
      {"rc4-md5", "rc4-md5"},
      {"AES-128-GCM", "aes-128-gcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    uint16_t port = testing::FreeLoopbackPort();
    ReCreateShadowSocks(SSConfig(c.server, "s3cret", port), tunnel_.Ptr());
    ASSERT_FALSE(GetPorts().ShadowSocksConfig.empty());
    auto local = testing::StartLibev("ss-local",
                                     {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", "PORT",
                                      "-b", "127.0.0.1", "-k", "s3cret", "-m", c.client},
                                     dir_, "local-" + c.client);
    ASSERT_TRUE(local) << local.error().Text();
    std::string body;
    Ran ran = Fetch(local->port, &body);
    EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(body.size(), TenMiB().size());
    EXPECT_TRUE(body == TenMiB());
  }
}

TEST_F(ShadowsocksServerTest, SsTunnelCarriesDigThroughTheUdpSide) {
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/ss.test/192.0.2.44"}, why);
  auto dig = testing::ProgramPath("dig");
  if (!dns || dig.empty()) GTEST_SKIP() << "dnsmasq or dig missing: " << why;
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateShadowSocks(SSConfig("chacha20-ietf-poly1305", "udp-pass", port), tunnel_.Ptr());
  auto tunnelPeer = testing::StartLibev(
      "ss-tunnel",
      {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", "PORT", "-b", "127.0.0.1", "-k",
       "udp-pass", "-m", "chacha20-ietf-poly1305", "-L", dns->Addr(), "-u"},
      dir_, "tunnel");
  ASSERT_TRUE(tunnelPeer) << tunnelPeer.error().Text();
  Ran ran = RunBounded({dig, "@127.0.0.1", "-p", std::to_string(tunnelPeer->port), "+short",
                        "+notcp", "+time=2", "+tries=3", "ss.test"},
                       "", 30s);
  EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_EQ(ran.out, "192.0.2.44\n");
}

// v2ray 4.34's shadowsocks outbound, TCP and UDP.
TEST_F(ShadowsocksServerTest, V2rayShadowsocksOutboundCarriesTcpAndDig) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/v2ss.test/192.0.2.45"}, why);
  if (!dns) GTEST_SKIP() << "dnsmasq missing: " << why;
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateShadowSocks(SSConfig("aes-128-gcm", "v2-pass", port), tunnel_.Ptr());
  uint16_t socks = testing::FreeLoopbackPort();
  uint16_t dnsPort = testing::FreeDnsPort();
  nlohmann::json inbounds = {
      {{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}},
      {{"listen", "127.0.0.1"},
       {"port", dnsPort},
       {"protocol", "dokodemo-door"},
       {"settings", {{"address", "127.0.0.1"}, {"port", dns->port()}, {"network", "udp"}}}}};
  nlohmann::json outbounds = {{{"protocol", "shadowsocks"},
                               {"settings",
                                {{"servers",
                                  {{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"method", "aes-128-gcm"},
                                    {"password", "v2-pass"}}}}}}}};
  auto peer = testing::V2rayPeer::Start(dir_, "v2ss", inbounds, outbounds);
  ASSERT_TRUE(peer) << peer.error().Text();
  std::string body;
  Ran ran = Fetch(socks, &body);
  EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_TRUE(body == TenMiB());
  EXPECT_TRUE(testing::DigAnswers(dnsPort, "v2ss.test", "192.0.2.45")) << (*peer)->process->Log();
}

TEST_F(ShadowsocksServerTest, ReapplyingKeepsTheServerAndANewPasswordRestartsIt) {
  testing::LogCapture logs;
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateShadowSocks(SSConfig("aes-256-gcm", "one", port), tunnel_.Ptr());
  std::string first = GetPorts().ShadowSocksConfig;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first,
            "{\"Enable\":true,\"Listen\":\"127.0.0.1:" + std::to_string(port) +
                "\",\"Password\":\"one\",\"Cipher\":\"aes-256-gcm\",\"Udp\":true,\"mux-option\":"
                "{\"brutal\":{\"enabled\":false}},\"shadow-tls\":{\"Enable\":false,\"Version\":0,"
                "\"Password\":\"\",\"Users\":null,\"Handshake\":{\"Dest\":\"\",\"Proxy\":\"\"},"
                "\"HandshakeForServerName\":{},\"StrictMode\":false,\"WildcardSNI\":\"\"},"
                "\"kcp-tun\":{\"enable\":false,\"key\":\"\",\"crypt\":\"\",\"mode\":\"\","
                "\"conn\":0,\"autoexpire\":0,\"scavengettl\":0,\"mtu\":0,\"ratelimit\":0,"
                "\"sndwnd\":0,\"rcvwnd\":0,\"datashard\":0,\"parityshard\":0,\"dscp\":0,"
                "\"nocomp\":false,\"acknodelay\":false,\"nodelay\":0,\"interval\":0,\"resend\":0,"
                "\"nc\":0,\"sockbuf\":0,\"smuxver\":0,\"smuxbuf\":0,\"framesize\":0,"
                "\"streambuf\":0,\"keepalive\":0}}");
  // TCP and then UDP: the address twice.
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at: 127.0.0.1:" + std::to_string(port)), 2)
      << logs.Text();

  auto fetchWith = [&](const std::string& password) {
    auto local = testing::StartLibev("ss-local",
                                     {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", "PORT",
                                      "-b", "127.0.0.1", "-k", password, "-m", "aes-256-gcm"},
                                     dir_, "local-" + password);
    if (!local) return false;
    std::string body;
    Ran ran = Fetch(local->port, &body);
    return ExitedWith(ran, 0) && body == TenMiB();
  };
  ReCreateShadowSocks(SSConfig("aes-256-gcm", "one", port), tunnel_.Ptr());
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at"), 2);
  EXPECT_TRUE(fetchWith("one"));

  ReCreateShadowSocks(SSConfig("aes-256-gcm", "two", port), tunnel_.Ptr());
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at"), 4);
  EXPECT_NE(GetPorts().ShadowSocksConfig, first);
  EXPECT_TRUE(fetchWith("two"));
  EXPECT_FALSE(fetchWith("one"));

  // The empty text closes it silently.
  ReCreateShadowSocks("", tunnel_.Ptr());
  EXPECT_TRUE(GetPorts().ShadowSocksConfig.empty());
  EXPECT_EQ(logs.Count("Start ShadowSocks server error"), 0);
}

TEST_F(ShadowsocksServerTest, StartFailuresAreLoggedOnce) {
  struct Case {
    std::string config;
    std::string error;
  };
  uint16_t port = testing::FreeLoopbackPort();
  const std::vector<Case> cases = {
      {SSConfig("no-such-method", "p", port), "cipher not supported"},
      {SSConfig("2022-blake3-aes-128-gcm", "p", port), "decode psk: key 1: not Base64"},
      {SSConfig("aez-384", "p", port), "is not built yet"},
      {"ss://a b", "Start ShadowSocks server error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    testing::LogCapture logs;
    ReCreateShadowSocks(c.config, tunnel_.Ptr());
    EXPECT_TRUE(GetPorts().ShadowSocksConfig.empty());
    EXPECT_EQ(logs.Count("Start ShadowSocks server error: "), 1) << logs.Text();
    EXPECT_TRUE(logs.Contains(c.error)) << logs.Text();
  }
}

// From accept until the request opens a client has the handshake deadline (shortened here): a
// silent one and one that stops inside its first chunk are closed by it.
TEST_F(ShadowsocksServerTest, TheHandshakeDeadlineClosesSilentClients) {
  const auto saved = tessik::inbound::HandshakeTimeout();
  tessik::inbound::SetHandshakeTimeout(300ms);
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateShadowSocks(SSConfig("aes-128-gcm", "quiet", port), tunnel_.Ptr());
  for (const std::string& sent : {std::string(), std::string(20, '\x11')}) {
    SCOPED_TRACE(sent.size());
    testing::RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Ok());
    if (!sent.empty()) {
      ASSERT_TRUE(client.Send(sent));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadToEnd(10s), "");
    EXPECT_TRUE(client.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  tessik::inbound::SetHandshakeTimeout(saved);
}

TEST(ShadowsocksURLTest, ParsesMethodPasswordAndListen) {
  auto url = shadowsocks::ParseSSURL("ss://aes-128-gcm:p%40ss@[::1]:8388");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->method, "aes-128-gcm");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->listen, "[::1]:8388");
  auto bare = shadowsocks::ParseSSURL("ss://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->listen, "127.0.0.1:1");
  EXPECT_TRUE(bare->method.empty());
}

}  // namespace
}  // namespace tessik::listener
