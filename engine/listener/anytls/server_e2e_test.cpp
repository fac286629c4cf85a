// The AnyTLS server of a configured "anytls" listener with our own AnyTLS client: curl through
// the engine to nginx, UDP over the stream to dnsmasq, the session pool against a live server,
// and raw TLS clients that send what no client should.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/net/io.h"
#include "common/net/platform_dialer.h"
#include "component/ca/ca.h"
#include "listener/listener.h"
#include "rules/parser.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/netbuf_test_util.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/record_tunnel.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session.h"
#include "transport/vmess/tls.h"
#include "tunnel/tunnel.h"

namespace tessik::listener::anytls_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class AnyTLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    cert_ = testing::MakeCert({.commonName = "anytls.test", .dnsNames = {"anytls.test"}});
    pin_ = ca::CalculateFingerprint(testing::CertDer(cert_.cert));
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
  }

  uint16_t StartServer(std::shared_ptr<constant::Tunnel> tunnel,
                       nlohmann::json extra = nlohmann::json::object()) {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {{"type", "anytls"},
                            {"name", "at"},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"users", {{"alice", "right"}, {"bob", "other"}}},
                            {"certificate", cert_.cert},
                            {"private-key", cert_.key}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    auto st = (*l)->Listen(std::move(tunnel));
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return 0;
    listeners_.push_back(*l);
    return port;
  }

  nlohmann::json Node(uint16_t port, const std::string& password) const {
    return {
        {"type", "anytls"},     {"name", "anytls-node"}, {"server", "127.0.0.1"}, {"port", port},
        {"password", password}, {"sni", "anytls.test"},  {"fingerprint", pin_},   {"udp", true}};
  }

  // An AnyTLS client of the transport straight to 127.0.0.1:port.
  std::unique_ptr<tessik::anytls::Client> DirectClient(uint16_t port, std::string password) {
    tessik::anytls::ClientConfig config;
    config.Password = std::move(password);
    config.Dialer = [port](context::ContextPtr ctx) -> Task<Result<std::unique_ptr<net::Conn>>> {
      net::PlatformDialer dialer;
      co_return co_await dialer.DialContext(std::move(ctx), "tcp",
                                            "127.0.0.1:" + std::to_string(port));
    };
    config.TLSConfig.Host = "anytls.test";
    config.TLSConfig.FingerPrint = pin_;
    return std::make_unique<tessik::anytls::Client>(std::move(config));
  }

  // A TLS connection to the server, nothing sent yet.
  Result<std::unique_ptr<net::Conn>> RawTls(uint16_t port) {
    auto executor = Workers::Default().Next();
    auto dial = [this, port]() -> Task<Result<std::unique_ptr<net::Conn>>> {
      net::PlatformDialer dialer;
      auto tcp = co_await dialer.DialContext(context::Background(), "tcp",
                                             "127.0.0.1:" + std::to_string(port));
      if (!tcp) co_return Fail(tcp.error());
      vmess::TLSConfig tls;
      tls.Host = "anytls.test";
      tls.FingerPrint = pin_;
      co_return co_await vmess::StreamTLSConn(context::Background(), std::move(*tcp), tls);
    };
    return BlockOn(executor, dial());
  }

  testing::PemPair cert_;
  std::string pin_;
  std::vector<InboundListenerPtr> listeners_;
};

TEST_F(AnyTLSServerTest, CurlThroughTheEngineAndDigOverTheStream) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  const std::string& body = testing::TenMiBBody();
  (*origin)->Write("big.bin", body);
  const std::string small(1 << 20, 's');
  (*origin)->Write("small.bin", small);
  uint16_t port = StartServer(testing::DefaultTunnel());
  ASSERT_NE(port, 0);
  auto proxy = testing::MustParse(utils::Value::parse(Node(port, "right").dump()));
  ASSERT_TRUE(proxy);
  testing::AdapterRoute route(proxy);
  // What the server hands to the tunnel leaves directly; the rest goes to the node.
  auto direct = rules::ParseRule("IN-TYPE", "ANYTLS", "DIRECT", {}, nullptr);
  auto match = rules::ParseRule("MATCH", "", proxy->Name(), {}, nullptr);
  ASSERT_TRUE(direct && match);
  tunnel::UpdateRules({*direct, *match}, {}, {});

  auto ran = route.Curl({(*origin)->Url("/big.bin")}, 60s);
  ASSERT_TRUE(ExitedWith(ran, 0));
  EXPECT_TRUE(ran.out == body);

  std::vector<std::thread> threads;
  std::vector<std::string> got(20);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = route.Curl({(*origin)->Url("/small.bin")}, 60s).out; });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == small);

  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/at.test/192.0.2.68"}, why);
  auto dig = testing::FindProgram("dig");
  if (!dns || !dig) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
  auto front = route.UdpFront("127.0.0.1", dns->port());
  auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                     "+short", "+tries=3", "+time=2", "at.test"},
                                    "", 30s);
  EXPECT_EQ(answer.out, "192.0.2.68\n");
}

TEST_F(AnyTLSServerTest, PoolSharesOneConnectionAcrossSequentialDials) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = StartServer(tunnel);
  ASSERT_NE(port, 0);
  auto client = DirectClient(port, "other");
  auto executor = Workers::Default().Next();
  auto dest = socks5::ParseAddr("echo.test:7");
  for (int i = 0; i < 100; ++i) {
    // Each dial from another worker: the session is shared across them.
    auto roundTrip = [&client, &dest, i]() -> Task<Status> {
      auto conn = co_await client->CreateProxy(context::Background(), dest);
      if (!conn) co_return Fail(conn.error());
      const std::string text = "ping " + std::to_string(i);
      if (auto n = co_await (*conn)->Write(View(text)); !n) co_return Fail(n.error());
      std::string back(text.size(), '\0');
      auto st = co_await net::ReadFull(
          **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
      (void)(*conn)->Close();
      if (!st) co_return st;
      if (back != text) co_return Fail("echo differs: " + back);
      co_return Status{};
    };
    auto st = BlockOn(Workers::Default().Next(), roundTrip());
    ASSERT_TRUE(st) << i << ": " << st.error().Text();
  }
  EXPECT_EQ(client->Pool().SessionCount(), 1u);
  ASSERT_TRUE(tunnel->WaitConnections(100));
  auto connections = tunnel->Connections();
  EXPECT_EQ(connections[0]->Host, "echo.test");
  EXPECT_EQ(connections[0]->InUser, "bob");
  EXPECT_EQ(connections[0]->InName, "at");

  // Two streams at once take two sessions.
  auto two = [&client, &dest]() -> Task<Status> {
    auto a = co_await client->CreateProxy(context::Background(), dest);
    auto b = co_await client->CreateProxy(context::Background(), dest);
    if (!a || !b) co_return Fail("dial failed");
    (void)(*a)->Close();
    (void)(*b)->Close();
    co_return Status{};
  };
  ASSERT_TRUE(BlockOn(executor, two()));
  EXPECT_EQ(client->Pool().SessionCount(), 2u);
  (void)client->Close();
}

TEST_F(AnyTLSServerTest, ServerSchemeReplacesTheClients) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = StartServer(tunnel, {{"padding-scheme", "stop=3\n0=10-10\n1=200-200"}});
  ASSERT_NE(port, 0);
  auto client = DirectClient(port, "right");
  auto dest = socks5::ParseAddr("echo.test:7");
  auto once = [&client, &dest]() -> Task<Status> {
    auto conn = co_await client->CreateProxy(context::Background(), dest);
    if (!conn) co_return Fail(conn.error());
    uint8_t b[1];
    (void)co_await (*conn)->Write(View("x"));
    auto st = co_await net::ReadFull(**conn, b);
    (void)(*conn)->Close();
    co_return st;
  };
  ASSERT_TRUE(BlockOn(Workers::Default().Next(), once()));
  EXPECT_EQ(client->Padding()->Load()->RawScheme(), "stop=3\n0=10-10\n1=200-200");
}

TEST_F(AnyTLSServerTest, BadClientsGetNoApplicationData) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = StartServer(tunnel);
  ASSERT_NE(port, 0);
  std::array<uint8_t, 32> right{};
  SHA256(reinterpret_cast<const unsigned char*>("right"), 5, right.data());
  auto auth = [&right](std::array<uint8_t, 32> digest, uint16_t padding) {
    std::string out(reinterpret_cast<const char*>(digest.data()), 32);
    out += static_cast<char>(padding >> 8);
    out += static_cast<char>(padding);
    return out;
  };
  auto exchange = [](net::Conn& conn, std::vector<std::string> sends) -> Task<std::string> {
    for (const auto& s : sends) {
      if (!co_await conn.Write(View(s))) co_return "write failed";
      // Separate writes become separate TLS records and separate reads at the server.
      co_await testing::Sleep(50ms);
    }
    (void)conn.SetReadDeadline(net::DeadlineAfter(5s));
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await conn.Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return got;
  };
  std::array<uint8_t, 32> wrong = right;
  wrong[0] ^= 1;
  const std::string settings =
      "v=2\npadding-md5=" + tessik::anytls::Md5Hex(tessik::anytls::DefaultPaddingScheme());
  auto frame = [](uint8_t cmd, uint32_t sid, std::string_view payload) {
    std::string out(tessik::anytls::kHeaderSize, '\0');
    tessik::anytls::RawHeader{cmd, sid, static_cast<uint16_t>(payload.size())}.Put(
        reinterpret_cast<uint8_t*>(out.data()));
    return out + std::string(payload);
  };
  struct Case {
    std::string what;
    std::vector<std::string> sends;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"wrong digest", {auth(wrong, 0) + frame(4, 0, settings)}, ""},
      {"padding split over two records",
       {auth(right, 30) + std::string(10, '\0'), std::string(20, '\0') + frame(4, 0, settings)},
       ""},
      {"short first read", {std::string(reinterpret_cast<const char*>(right.data()), 20)}, ""},
      {"open before settings",
       {auth(right, 0) + frame(1, 1, "")},
       frame(5, 0, tessik::anytls::kNoSettingsAlert)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = RawTls(port);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::shared_ptr<net::Conn> shared = std::move(*conn);
    auto run = [shared, &exchange, sends = c.sends]() -> Task<std::string> {
      co_return co_await exchange(*shared, sends);
    };
    std::string got = BlockOn(Workers::Default().Next(), run());
    EXPECT_EQ(got, c.reply);
  }
  EXPECT_TRUE(tunnel->Connections().empty());
}

TEST_F(AnyTLSServerTest, ConfigurationErrors) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"padding-scheme", "0=1-2"}}, "incorrect padding scheme format"},
      {{{"certificate", ""}}, "disallow using AnyTLS without certificates config"},
  };
  for (const auto& [extra, text] : cases) {
    nlohmann::json entry = {{"type", "anytls"},
                            {"name", "at"},
                            {"listen", "127.0.0.1"},
                            {"port", testing::FreeLoopbackPort()},
                            {"users", {{"alice", "right"}}},
                            {"certificate", cert_.cert},
                            {"private-key", cert_.key}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    ASSERT_TRUE(l) << l.error().Text();
    auto st = (*l)->Listen(tunnel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), text);
  }
}

}  // namespace
}  // namespace tessik::listener::anytls_e2e_test
