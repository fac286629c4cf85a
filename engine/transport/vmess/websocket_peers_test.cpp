// The WebSocket client against real peers on loopback: a python3-websockets echo server, a
// scripted HTTP-upgrade server, and Trojan over ws and ws+tls to v2ray.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/net/io.h"
#include "component/ca/ca.h"
#include "testing/echo_peers.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/trojan_peer.h"
#include "testing/wait.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/websocket.h"

namespace tessik::vmess::websocket_peers_test {
namespace {

namespace asio = boost::asio;

const std::string kPeerScript =
    std::string(TESSIK_ENGINE_DIR) + "/transport/vmess/testdata/ws_peer.py";

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The python peer in `mode` (Debian's interpreter, which has python3-websockets).
Result<std::unique_ptr<testing::PeerProcess>> StartPeer(const testing::TempDir& dir,
                                                        const std::string& mode, uint16_t& port) {
  const std::string python = "/usr/bin/python3";
  if (testing::RunProgram({python, "-c", "import websockets"}) != 0) {
    return Fail(Error::New("python3-websockets missing"));
  }
  auto peer =
      testing::PeerProcess::Start({python, kPeerScript, mode}, dir.path() + "/" + mode + ".log");
  if (!peer) return peer;
  auto p = (*peer)->WaitForPortLine("");
  if (!p) return Fail(p.error());
  port = *p;
  return peer;
}

// Dials the peer, upgrades with `config` and runs `body` on the result.
template <typename Body>
void WithClient(uint16_t port, const WebsocketConfig& config, Body body) {
  asio::io_context io;
  auto raw = testing::DialLoopback(io, port);
  ASSERT_TRUE(raw);
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn = co_await StreamWebsocketConn(context::Background(), std::move(raw), config);
    co_await body(std::move(conn));
  }());
}

Task<Result<std::string>> ReadExactly(net::Conn& conn, size_t n) {
  std::string out(n, '\0');
  auto st = co_await net::ReadFull(conn, {reinterpret_cast<uint8_t*>(out.data()), n});
  if (!st) co_return Fail(st.error());
  co_return out;
}

TEST(WebsocketPeers, EchoWithFragmentsPingsAndNormalClose) {
  testing::TempDir dir;
  uint16_t port = 0;
  auto peer = StartPeer(dir, "echo", port);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  WebsocketConfig config;
  config.Host = "127.0.0.1";
  config.Port = std::to_string(port);
  config.Path = "/echo";
  std::string message(100000, 'm');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  WithClient(port, config, [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(View("first")));
    auto first = co_await ReadExactly(**conn, 5);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, "first");
    CO_ASSERT_TRUE(co_await (*conn)->Write(View(message)));
    auto back = co_await ReadExactly(**conn, message.size());
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == message);
    (void)(*conn)->Close();
  });
  EXPECT_TRUE(testing::WaitUntil([&] {
    return (*peer)->Log().find("close 1000") != std::string::npos;
  })) << (*peer)->Log();
  EXPECT_NE((*peer)->Log().find("pong are-you-there"), std::string::npos);
  EXPECT_NE((*peer)->Log().find("path /echo"), std::string::npos);
}

TEST(WebsocketPeers, EarlyDataTravelsInTheProtocolHeader) {
  testing::TempDir dir;
  uint16_t port = 0;
  auto peer = StartPeer(dir, "echo", port);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  WebsocketConfig config;
  config.Host = "127.0.0.1";
  config.Port = std::to_string(port);
  config.Path = "/ws?ed=2048";
  std::string first(3000, 'e');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 13);
  WithClient(port, config, [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(View(first)));
    auto back = co_await ReadExactly(**conn, first.size());
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == first);
    (void)(*conn)->Close();
  });
  EXPECT_TRUE(
      testing::WaitUntil([&] { return (*peer)->Log().find("close") != std::string::npos; }));
  EXPECT_NE((*peer)->Log().find("path /ws\n"), std::string::npos) << (*peer)->Log();
}

TEST(WebsocketPeers, HttpUpgradeFastOpenWritesBeforeTheAnswer) {
  testing::TempDir dir;
  uint16_t port = 0;
  auto peer = StartPeer(dir, "http-upgrade", port);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  WebsocketConfig config;
  config.Host = "127.0.0.1";
  config.Port = std::to_string(port);
  config.Path = "/up";
  config.V2rayHttpUpgrade = true;
  config.V2rayHttpUpgradeFastOpen = true;
  WithClient(port, config, [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(View("raw bytes")));
    auto back = co_await ReadExactly(**conn, 9);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "raw bytes");
    (void)(*conn)->Close();
  });
  EXPECT_NE((*peer)->Log().find("request GET /up HTTP/1.1"), std::string::npos);
}

using testing::V2rayTrojan;

TEST(WebsocketPeers, TrojanOverWebsocketToV2ray) {
  testing::TempDir dir;
  testing::TcpEcho echo;
  // The fingerprinted hello offers only http/1.1 whatever the settings list: a server that
  // picked h2 could not take the upgrade.
  struct Case {
    bool tls;
    std::string clientFingerprint;
    std::vector<std::string> alpn;
  };
  for (const Case& c : {Case{false, "", {}}, Case{true, "none", {"http/1.1"}},
                        Case{true, "chrome", {"h2", "http/1.1"}}}) {
    bool tls = c.tls;
    SCOPED_TRACE(c.clientFingerprint);
    auto server = V2rayTrojan::Start(dir, tls);
    if (!server) GTEST_SKIP() << server.error().Text();
    WebsocketConfig config;
    config.Host = "v2ray.test";
    config.Port = std::to_string((*server)->port);
    config.Path = "/tj";
    config.ClientFingerprint = c.clientFingerprint;
    if (tls) {
      config.TLS = true;
      auto settings = std::make_shared<tls::TlsSettings>();
      settings->ServerName = "v2ray.test";
      settings->NextProtos = c.alpn;
      auto completed = ca::GetTLSConfig(
          ca::Option{.TLSConfig = settings, .Fingerprint = (*server)->pin}, ca::PathPolicy{});
      ASSERT_TRUE(completed) << completed.error().Text();
      config.TLSConfig = *completed;
    }
    std::string payload(50000, 't');
    WithClient((*server)->port, config, [&](Result<std::unique_ptr<net::Conn>> conn) -> Task<void> {
      CO_ASSERT_TRUE(conn);
      auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
      CO_ASSERT_TRUE(co_await trojan::WriteHeader(**conn, trojan::Key("v2 password"),
                                                  trojan::CommandTCP, target));
      CO_ASSERT_TRUE(co_await (*conn)->Write(View(payload)));
      auto back = co_await ReadExactly(**conn, payload.size());
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == payload) << (tls ? "ws+tls" : "ws");
      (void)(*conn)->Close();
    });
  }
}

}  // namespace
}  // namespace tessik::vmess::websocket_peers_test
