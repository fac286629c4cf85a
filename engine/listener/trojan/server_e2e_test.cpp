// The Trojan server of a configured "trojan" listener against real clients on loopback: trojan
// 1.16 in client mode and v2ray's trojan outbound (TCP and UDP) over TLS with a test
// certificate, and raw clients that send what no client should.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "listener/inbound/server_kinds.h"
#include "listener/listener.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/bulk_origin.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "testing/web_peers.h"
#include "transport/trojan/trojan.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;
using testing::Ran;
using testing::RunBounded;

class TrojanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    auto origin = testing::BulkOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    server_ = testing::MakeCert({.commonName = "trojan.test", .dnsNames = {"trojan.test"}});
    caFile_ = dir_.Write("ca.crt", server_.cert);
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
  }

  // A "trojan" entry with the users, on a free port; started.
  uint16_t StartServer(nlohmann::json extra) {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {{"type", "trojan"},
                            {"name", "tj"},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"users",
                             {{{"username", "alice"}, {"password", "right"}},
                              {{"username", "bob"}, {"password", "other"}}}}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    auto st = (*l)->Listen(tunnel_.Ptr());
    EXPECT_TRUE(st) << st.error().Text();
    listeners_.push_back(*l);
    return port;
  }
  nlohmann::json Tls() { return {{"certificate", server_.cert}, {"private-key", server_.key}}; }

  Ran Fetch(uint16_t socksPort, std::string* body) { return origin_->Fetch(socksPort, body); }

  // trojan 1.16 as a client of our server: its SOCKS5 port.
  Result<std::pair<std::unique_ptr<testing::PeerProcess>, uint16_t>> TrojanClient(
      uint16_t server, const std::string& password) {
    auto trojan = testing::FindProgram("trojan");
    if (!trojan) return Fail("trojan missing");
    uint16_t local = testing::FreeLoopbackPort();
    nlohmann::json config = {
        {"run_type", "client"},
        {"local_addr", "127.0.0.1"},
        {"local_port", local},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", server},
        {"password", {password}},
        {"log_level", 1},
        {"ssl", {{"verify", true}, {"cert", caFile_}, {"sni", "trojan.test"}}},
    };
    std::string name = "trojan-" + password;
    std::string path = dir_.Write(name + ".json", config.dump());
    auto peer =
        testing::PeerProcess::Start({*trojan, "-c", path}, dir_.path() + "/" + name + ".log");
    if (!peer) return Fail(peer.error());
    if (auto st = (*peer)->WaitAccepting(local); !st) return Fail(st.error());
    return std::pair{std::move(*peer), local};
  }

  testing::EngineTunnel tunnel_;
  testing::TempDir dir_;
  testing::PemPair server_;
  std::string caFile_;
  std::unique_ptr<testing::BulkOrigin> origin_;
  std::vector<InboundListenerPtr> listeners_;
};

TEST_F(TrojanServerTest, TrojanClientFetchesTenMiBAndAWrongPasswordGetsNothing) {
  uint16_t port = StartServer(Tls());
  ASSERT_NE(port, 0);
  auto client = TrojanClient(port, "right");
  if (!client) GTEST_SKIP() << client.error().Text();
  std::string body;
  Ran ran = Fetch(client->second, &body);
  EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_TRUE(body == testing::TenMiBBody());

  auto wrong = TrojanClient(port, "wrong");
  ASSERT_TRUE(wrong) << wrong.error().Text();
  ran = Fetch(wrong->second, &body);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_TRUE(body.empty());
}

// Over TLS and over WebSocket in TLS (where TLS then offers "http/1.1").
TEST_F(TrojanServerTest, V2rayTrojanOutboundCarriesTcpAndDig) {
  auto v2ray = testing::FindProgram("v2ray");
  auto dig = testing::ProgramPath("dig");
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/tj.test/192.0.2.61"}, why);
  if (!v2ray || dig.empty() || !dns) GTEST_SKIP() << "v2ray, dig or dnsmasq missing: " << why;
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws+tls" : "tls");
    nlohmann::json extra = Tls();
    if (ws) extra["ws-path"] = "/tj";
    uint16_t port = StartServer(extra);
    ASSERT_NE(port, 0);
    uint16_t socksPort = testing::FreeLoopbackPort();
    uint16_t dnsPort = testing::FreeDnsPort();
    nlohmann::json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", socksPort}, {"protocol", "socks"}},
          {{"listen", "127.0.0.1"},
           {"port", dnsPort},
           {"protocol", "dokodemo-door"},
           {"settings", {{"address", "127.0.0.1"}, {"port", dns->port()}, {"network", "udp"}}}}}},
        {"outbounds",
         {{{"protocol", "trojan"},
           {"settings",
            {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"password", "other"}}}}}},
           {"streamSettings",
            {{"security", "tls"},
             {"tlsSettings", {{"serverName", "trojan.test"}, {"allowInsecure", true}}}}}}}},
    };
    if (ws) {
      config["outbounds"][0]["streamSettings"]["network"] = "ws";
      config["outbounds"][0]["streamSettings"]["wsSettings"] = {{"path", "/tj"}};
    }
    std::string path = dir_.Write(ws ? "v2ray-trojan-ws.json" : "v2ray-trojan.json", config.dump());
    auto process = testing::PeerProcess::Start({*v2ray, "-config", path}, dir_.path() + "/v2.log");
    ASSERT_TRUE(process) << process.error().Text();
    ASSERT_TRUE((*process)->WaitAccepting(socksPort));
    std::string body;
    Ran ran = Fetch(socksPort, &body);
    EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_TRUE(body == testing::TenMiBBody());
    bool answered = testing::DigAnswers(dnsPort, "tj.test", "192.0.2.61");
    EXPECT_TRUE(answered) << (*process)->Log();
  }
}

// Over the inner Shadowsocks layer with the pass-through method the stream is plain: what a
// raw client sends reaches the request parser as it is. Nothing that fails gets a byte back.
TEST_F(TrojanServerTest, BadRequestsAreClosedWithoutAByte) {
  uint16_t port =
      StartServer({{"ss-option", {{"enabled", true}, {"method", "dummy"}, {"password", "x"}}}});
  ASSERT_NE(port, 0);
  auto key = ::tessik::trojan::Key("right");
  std::string good(key.begin(), key.end());
  auto upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string crlf = "\r\n";
  const std::string v4 = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short key", good.substr(0, 30)},
      {"unknown key", std::string(56, 'a') + crlf + "\x01" + v4 + crlf},
      {"key in upper case", upper + crlf + "\x01" + v4 + crlf},
      {"unknown command", good + crlf + "\x02" + v4 + crlf},
      {"bad address type", good + crlf + "\x01\x05" + std::string(6, '\0') + crlf},
      {"truncated address", good + crlf + "\x01\x03\x20" + "abc"},
      {"domain in a UDP packet",
       good + crlf + "\x03" + v4 + crlf + std::string("\x03\x04test\x00\x35\x00\x01\r\nx", 13)},
      {"UDP length beyond the buffer",
       good + crlf + "\x03" + v4 + crlf +
           std::string("\x01\x7f\x00\x00\x01\x00\x35\xff\xff\r\n", 11) + std::string(1000, 'z')},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    testing::RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(bytes));
    // A client that stops mid-request has its end seen as a short read.
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(client.ReadToEnd(10s), "");
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(TrojanServerTest, StartErrors) {
  struct Case {
    nlohmann::json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::object(),
       "disallow using Trojan without both certificates/reality/ss config"},
      {{{"ss-option", {{"enabled", true}}}}, "empty password"},
      {{{"ss-option", {{"enabled", true}, {"method", "nope"}, {"password", "p"}}}},
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    nlohmann::json entry = {{"type", "trojan"},
                            {"name", "bad"},
                            {"listen", "127.0.0.1"},
                            {"port", testing::FreeLoopbackPort()}};
    entry.update(c.extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    ASSERT_TRUE(l) << l.error().Text();
    auto st = (*l)->Listen(tunnel_.Ptr());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE((*l)->Address().empty());
  }
}

}  // namespace
}  // namespace tessik::listener

namespace tessik::listener {
namespace {

// "ss-option" with our Trojan client's "ss-opts" (which always speaks TLS): the inner
// Shadowsocks layer inside TLS, the user recognised behind it.
TEST(TrojanSSOption, OurClientsSSOptsMeetTheInnerLayer) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  auto pair = testing::MakeCert({.commonName = "tj.test", .dnsNames = {"tj.test"}});
  {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {
        {"type", "trojan"},
        {"name", "tj-ss"},
        {"listen", "127.0.0.1"},
        {"port", port},
        {"users", {{{"username", "ss-user"}, {"password", "tj pass"}}}},
        {"ss-option", {{"enabled", true}, {"method", "aes-256-gcm"}, {"password", "inner"}}},
        {"certificate", pair.cert},
        {"private-key", pair.key}};
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_TRUE((*l)->Listen(tunnel));
    nlohmann::json map = {
        {"type", "trojan"},
        {"name", "c"},
        {"server", "127.0.0.1"},
        {"port", port},
        {"password", "tj pass"},
        {"sni", "tj.test"},
        {"skip-cert-verify", true},
        {"ss-opts", {{"enabled", true}, {"method", "aes-256-gcm"}, {"password", "inner"}}}};
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    const size_t before = tunnel->Connections().size();
    bool echoed = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("192.0.2.35", 7001));
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
      auto data = testing::Pattern(300000, 11);
      auto got = co_await testing::EchoThrough(**conn, data);
      echoed = got && *got == data;
      (void)(*conn)->Close();
    }());
    EXPECT_TRUE(echoed);
    ASSERT_TRUE(tunnel->WaitConnections(before + 1));
    EXPECT_EQ(tunnel->Connections().back()->InUser, "ss-user");
    EXPECT_EQ(tunnel->Connections().back()->InName, "tj-ss");
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace tessik::listener
