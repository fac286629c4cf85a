// The VMess client against v2ray 4.34 on loopback: every security with the AEAD header
// (alter ID 0) and the legacy header (alter ID 16), over every stream network, echoing through
// v2ray's freedom outbound to a local echo server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64/base64.h"
#include "common/httpserver/server.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/net/websocket.h"
#include "testing/coro_assert.h"
#include "testing/echo_peers.h"
#include "testing/netbuf_test_util.h"
#include "testing/v2ray_peer.h"
#include "testing/v2ray_stack.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/websocket.h"

namespace tessik::vmess::vmess_peers_test {
namespace {

namespace asio = boost::asio;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Server {
  std::unique_ptr<testing::V2rayPeer> peer;
  std::map<std::string, uint16_t> ports;  // by network
  std::string pin;
};

// One v2ray with a VMess inbound per network; users of both header forms.
Result<Server> StartServer(const testing::TempDir& dir, const std::string& id, int alterId) {
  Server server;
  auto tls = testing::MakeV2rayTls(dir, "vmess");
  server.pin = tls.pin;
  nlohmann::json inbounds = nlohmann::json::array();
  for (const auto& network : testing::V2rayNetworks()) {
    uint16_t port = testing::FreeLoopbackPort();
    server.ports[network] = port;
    inbounds.push_back({{"port", port},
                        {"protocol", "vmess"},
                        {"settings", {{"clients", {{{"id", id}, {"alterId", alterId}}}}}},
                        {"streamSettings", testing::V2rayStreamSettings(network, tls)}});
  }
  auto peer = testing::V2rayPeer::Start(dir, "vmess-" + std::to_string(alterId), inbounds);
  if (!peer) return Fail(peer.error());
  server.peer = std::move(*peer);
  return server;
}

std::string Pattern(size_t n, uint8_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return out;
}

// One connection: dial, VMess to the echo server, a small and a large write, both echoed.
Task<Status> EchoOnce(uint16_t port, const std::string& network, const std::string& pin,
                      std::shared_ptr<const Client> client, uint16_t echoPort, bool early) {
  auto stack = co_await testing::DialV2rayStack(port, network, pin);
  if (!stack) co_return Fail(Error::Wrap(stack.error(), "stack"));
  net::SocksAddress destination(net::IpAddr::V4Loopback(), echoPort);
  auto conn = co_await client->DialConn(std::move(*stack), destination, early);
  if (!conn) co_return Fail(Error::Wrap(conn.error(), "dial"));
  (void)(*conn)->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(20)));
  for (size_t size : {size_t{5}, size_t{200000}}) {
    std::string payload = Pattern(size, static_cast<uint8_t>(size));
    auto written = co_await (*conn)->Write(testing::Bytes(payload));
    if (!written) co_return Fail(Error::Wrap(written.error(), "write"));
    std::string back(size, '\0');
    auto st = co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(back.data()), size});
    if (!st) co_return Fail(Error::Wrap(st.error(), "read"));
    if (back != payload) co_return Fail("echo differs");
  }
  (void)(*conn)->Close();
  co_return Status{};
}

struct Row {
  std::string security;
  ClientOptions options;
  std::string label;
};

void RunTable(int alterId, const std::vector<Row>& rows) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  auto server = StartServer(dir, kUuid, 16);
  ASSERT_TRUE(server) << server.error().Text();
  for (const auto& row : rows) {
    auto client = Client::New(kUuid, row.security, alterId, row.options);
    ASSERT_TRUE(client) << client.error().Text();
    for (const auto& network : testing::V2rayNetworks()) {
      asio::io_context io;
      bool early = network == "tcp";  // one header-with-payload row per security
      auto st = testing::RunTask(
          io, EchoOnce(server->ports[network], network, server->pin, *client, echo.Port(), early));
      EXPECT_TRUE(st) << "alterId " << alterId << " " << row.label << " over " << network << ": "
                      << st.error().Text() << "\n"
                      << server->peer->process->Log();
    }
  }
}

std::vector<Row> Securities() {
  ClientOptions padding;
  padding.GlobalPadding = true;
  return {{"auto", {}, "auto"},
          {"aes-128-gcm", {}, "aes-128-gcm"},
          {"chacha20-poly1305", {}, "chacha20-poly1305"},
          {"none", {}, "none"},
          {"zero", {}, "zero"},
          {"aes-128-gcm", padding, "aes-128-gcm+global-padding"},
          {"chacha20-poly1305", padding, "chacha20-poly1305+global-padding"},
          {"none", padding, "none+global-padding"}};
}

TEST(VmessPeers, AEADHeaderEverySecurityEveryNetwork) {
  RunTable(0, Securities());
}

TEST(VmessPeers, LegacyHeaderEverySecurityEveryNetwork) {
  RunTable(16, Securities());
}

// AES-128-CFB bodies, which v2ray still serves under both header forms.
TEST(VmessPeers, Aes128CfbUnderBothHeaders) {
  RunTable(0, {{"aes-128-cfb", {}, "aes-128-cfb"}});
  RunTable(16, {{"aes-128-cfb", {}, "aes-128-cfb"}});
}

// A user ID that is no UUID stands for its name-based UUID: v2ray configured with that UUID
// accepts it.
TEST(VmessPeers, TextUserIdIsItsNameBasedUuid) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  std::string mapped = utils::UUIDMap("my secret words").String();
  auto server = StartServer(dir, mapped, 0);
  ASSERT_TRUE(server) << server.error().Text();
  auto client = Client::New("my secret words", "auto", 0);
  ASSERT_TRUE(client);
  asio::io_context io;
  auto st = testing::RunTask(
      io, EchoOnce(server->ports["tcp"], "tcp", server->pin, *client, echo.Port(), false));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(VmessPeers, EarlyModeOverWebsocketCarriesTheHeaderInTheUpgrade) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  auto server = StartServer(dir, kUuid, 0);
  ASSERT_TRUE(server) << server.error().Text();
  testing::EarlyDataRelay relay(server->ports["tcp"]);
  auto client = Client::New(kUuid, "aes-128-gcm", 0);
  asio::io_context io;
  auto st = testing::RunTask(io, [&]() -> Task<Status> {
    auto stack = co_await testing::DialV2rayStack(relay.Port(), "ws", "", "/ws?ed=2048");
    if (!stack) co_return Fail(stack.error());
    // The stack waits for its first write: the VMess header must go with it.
    if (!net::NeedHandshake(stack->get())) co_return Fail("no pending handshake");
    auto conn = co_await (*client)->DialConn(
        std::move(*stack), net::SocksAddress(net::IpAddr::V4Loopback(), echo.Port()), true);
    if (!conn) co_return Fail(conn.error());
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(20)));
    std::string payload = Pattern(3000, 9);
    if (auto w = co_await (*conn)->Write(testing::Bytes(payload)); !w) co_return Fail(w.error());
    std::string back(payload.size(), '\0');
    if (auto r =
            co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
        !r) {
      co_return Fail(r.error());
    }
    (void)(*conn)->Close();
    if (back != payload) co_return Fail("echo differs");
    co_return Status{};
  }());
  EXPECT_TRUE(st) << st.error().Text() << "\n" << server->peer->process->Log();
  EXPECT_EQ(relay.Requests(), 1);
  // The AEAD header and the first chunk's start, up to the early-data limit.
  EXPECT_GT(relay.EarlyBytes(), 100u);
  EXPECT_LE(relay.EarlyBytes(), 2048u);
}

}  // namespace
}  // namespace tessik::vmess::vmess_peers_test
