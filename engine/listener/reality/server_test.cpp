// The REALITY server behind a "vless" listener: our REALITY client authenticates and carries
// data; a client without the token (a plain TLS client asking for dest's name) gets dest's own
// certificate through the relay; a wrong short id, server name or clock is relayed too; and
// the fallback's token bucket.

#include "listener/reality/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "component/tls/tls_conn.h"
#include "listener/listener.h"
#include "testing/adapter_route.h"
#include "testing/echo_peers.h"
#include "testing/log_capture.h"
#include "testing/record_tunnel.h"
#include "testing/run_task.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"

namespace tessik::listener::reality {
namespace {

using namespace std::chrono_literals;
constexpr char kUser[] = "6a4bd1f2-3c5e-4f70-8a91-b2c3d4e5f607";

TEST(FallbackBucket, AfterBytesThenTheRate) {
  using Clock = FallbackBucket::Clock;
  const Clock::time_point t0{};
  struct Case {
    std::string name;
    config::RealityLimitFallback limit;
    std::vector<size_t> takes;  // all at t0
    double wantSeconds;         // the total wait
  } cases[] = {
      {"no rate: never throttled",
       {.AfterBytes = 0, .BytesPerSec = 0, .BurstBytesPerSec = 9},
       {1 << 20, 1 << 20},
       0},
      {"within after-bytes",
       {.AfterBytes = 1000, .BytesPerSec = 100, .BurstBytesPerSec = 0},
       {600, 400},
       0},
      {"the bucket's size passes at once",
       {.AfterBytes = 0, .BytesPerSec = 100, .BurstBytesPerSec = 0},
       {100},
       0},
      {"then the rate",
       {.AfterBytes = 1000, .BytesPerSec = 100, .BurstBytesPerSec = 0},
       {1000, 100, 100, 100},
       2},
      {"a burst below the rate counts as the rate",
       {.AfterBytes = 0, .BytesPerSec = 100, .BurstBytesPerSec = 10},
       {100, 50},
       0.5},
      {"a larger burst",
       {.AfterBytes = 0, .BytesPerSec = 100, .BurstBytesPerSec = 300},
       {300, 300},
       3},
  };
  for (const auto& c : cases) {
    FallbackBucket bucket(c.limit, t0);
    Clock::duration total{};
    for (size_t n : c.takes) total += bucket.Take(n, t0 + total);
    EXPECT_NEAR(std::chrono::duration<double>(total).count(), c.wantSeconds, 0.01) << c.name;
  }
  FallbackBucket unlimited({}, t0);
  EXPECT_EQ(unlimited.StepLimit(), SIZE_MAX);
}

// An exception inside one handshake is logged and loses that connection only: the next client
// is served (here relayed to an echo standing in for dest).
TEST(RealityAccept, AnExceptionLosesOnlyItsConnection) {
  testing::TcpEcho echo;
  auto settings = std::make_shared<ServerSettings>();
  auto key = tls::engine::EcdhKey::Generate(tls::X25519);
  ASSERT_TRUE(key);
  settings->key = *key;
  settings->now = [] { return std::chrono::system_clock::now(); };
  auto calls = std::make_shared<int>(0);
  const uint16_t echoPort = echo.Port();
  testing::LogCapture logs;
  std::vector<std::string> outcomes;
  testing::RunTask([&]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    // The second client's dest: a real connection to the echo, made on this worker.
    asio::ip::tcp::socket destSocket(executor);
    auto [dec] = co_await destSocket.async_connect({asio::ip::address_v4::loopback(), echoPort},
                                                   asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(dec);
    auto dest =
        std::make_shared<std::unique_ptr<net::Conn>>(net::NewTcpConn(std::move(destSocket)));
    settings->dialDest = [calls, dest]() -> Result<std::unique_ptr<net::Conn>> {
      if ((*calls)++ == 0) throw std::runtime_error("injected");
      return std::move(*dest);
    };
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket client(executor);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto server = co_await acceptor.async_accept(asio::use_awaitable);
      auto clientConn = net::NewTcpConn(std::move(client));
      // Not a TLS record: relayed as it stands.
      std::string hello = "GET / HTTP/1.1\r\n\r\n";
      (void)co_await clientConn->Write(
          std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      auto served = std::make_shared<std::string>();
      Spawn(executor, [settings, served, s = std::move(server)]() mutable -> Task<void> {
        auto r = co_await Accept(settings, net::NewTcpConn(std::move(s)));
        *served = r ? "tls" : r.error().Text();
      });
      std::vector<uint8_t> back(hello.size());
      (void)clientConn->SetReadDeadline(net::DeadlineAfter(5s));
      auto got = co_await net::ReadFull(*clientConn, back);
      outcomes.push_back(got ? std::string(back.begin(), back.end()) : "closed");
      (void)clientConn->Close();
      while (served->empty()) (void)co_await SleepFor(1ms);
      outcomes.push_back(*served);
    }
    co_return true;
  }());
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "closed");
  EXPECT_EQ(outcomes[1], "reality: the handshake failed unexpectedly");
  EXPECT_EQ(outcomes[2], "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(outcomes[3], "reality: relayed to dest");
  EXPECT_EQ(logs.Count("reality server panic: injected"), 1) << logs.Text();
}

class RealityServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    ca_ = testing::MakeCert({.commonName = "dest ca", .isCA = true});
    dest_ =
        testing::MakeCert({.commonName = "dest.test", .dnsNames = {"dest.test"}, .issuer = &ca_});
    auto site = testing::OpensslServer::Start({"-cert", dir_.Write("dest.crt", dest_.cert), "-key",
                                               dir_.Write("dest.key", dest_.key), "-www"},
                                              dir_.path());
    if (!site) GTEST_SKIP() << site.error().Text();
    site_ = std::move(*site);
    auto key = tls::engine::EcdhKey::Generate(tls::X25519);
    ASSERT_TRUE(key);
    privateKey_ = base64::Encode((*key)->RawPrivate(), base64::RawURLEncoding);
    publicKey_ = base64::Encode((*key)->Public(), base64::RawURLEncoding);
    const uint16_t destPort = site_->port();
    // The inner connection to dest goes to the real site; every other stream is echoed.
    tunnel_ = std::make_shared<testing::RecordTunnel>(
        [destPort](std::unique_ptr<net::Conn> conn, constant::MetadataPtr m) -> Task<void> {
          if (m->DstPort != destPort)
            co_return co_await testing::RecordTunnel::Echo(std::move(conn));
          auto executor = co_await asio::this_coro::executor;
          asio::ip::tcp::socket socket(executor);
          auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), destPort},
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          co_await net::Relay(std::move(conn), net::NewTcpConn(std::move(socket)));
        });
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
  }

  uint16_t Start(nlohmann::json reality, const std::string& type = "vless") {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json config = {{"dest", "127.0.0.1:" + std::to_string(site_->port())},
                             {"private-key", privateKey_},
                             {"short-id", {"5e11"}},
                             {"server-names", {"dest.test"}}};
    if (reality.is_object()) config.update(reality);
    nlohmann::json entry = {
        {"type", type},
        {"name", "rl"},
        {"listen", "127.0.0.1"},
        {"port", port},
        {"users", {{{"username", "ru"}, {"uuid", kUser}, {"flow", "xtls-rprx-vision"}}}},
        {"reality-config", config}};
    if (type == "trojan") entry["users"] = {{{"username", "ru"}, {"password", kUser}}};
    if (type == "vmess") entry["users"] = {{{"username", "ru"}, {"uuid", kUser}}};
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    auto st = (*l)->Listen(tunnel_);
    EXPECT_TRUE(st) << st.error().Text();
    listener_ = *l;
    return port;
  }

  constant::ProxyPtr Client(uint16_t port, const std::string& shortId, const std::string& name,
                            const std::string& type = "vless") {
    nlohmann::json map = {{"type", type},
                          {"name", "c"},
                          {"server", "127.0.0.1"},
                          {"port", port},
                          {"uuid", kUser},
                          {"flow", "xtls-rprx-vision"},
                          {"tls", true},
                          {"servername", name},
                          {"client-fingerprint", "chrome"},
                          {"reality-opts", {{"public-key", publicKey_}, {"short-id", shortId}}}};
    if (type == "trojan") {
      for (const char* key : {"uuid", "flow", "tls", "servername"}) map.erase(key);
      map["password"] = kUser;
      map["sni"] = name;
    }
    if (type == "vmess") {
      map.erase("flow");
      map["alterId"] = 0;
      map["cipher"] = "auto";
    }
    return testing::MustParse(utils::Value::parse(map.dump()));
  }

  // Echoes a block through `proxy`; whether it came back intact.
  bool Echoes(const constant::ProxyPtr& proxy) {
    bool echoed = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("192.0.2.37", 7002));
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
      auto data = testing::Pattern(200000, 5);
      auto got = co_await testing::EchoThrough(**conn, data);
      echoed = got && *got == data;
      (void)(*conn)->Close();
    }());
    return echoed;
  }

  testing::TempDir dir_;
  testing::PemPair ca_;
  testing::PemPair dest_;
  std::unique_ptr<testing::OpensslServer> site_;
  std::string privateKey_;
  std::string publicKey_;
  std::shared_ptr<testing::RecordTunnel> tunnel_;
  InboundListenerPtr listener_;
};

TEST_F(RealityServerTest, OurClientAuthenticatesAndOthersMeetTheRealSite) {
  uint16_t port = Start(nlohmann::json::object());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Echoes(Client(port, "5e11", "dest.test")));
  auto streams = tunnel_->Connections();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back()->InUser, "ru");

  // A TLS client without the token that asks for dest's name verifies dest's certificate.
  bool sawDest = BlockOn(Workers::Default().Next(), [&]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->ServerName = "dest.test";
    settings->RootCAs = tls::CertPool::New();
    settings->RootCAs->AppendCertsFromPEM(ca_.cert);
    auto ctx = tls::TlsContext::NewClient(settings);
    if (!ctx) co_return false;
    auto conn = tls::TlsConn::Client(net::NewTcpConn(std::move(socket)), *ctx);
    if (!conn) co_return false;
    (void)(*conn)->SetDeadline(net::DeadlineAfter(10s));
    auto hs = co_await (*conn)->Handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
    (void)(*conn)->Close();
    co_return hs.has_value();
  }());
  EXPECT_TRUE(sawDest);
}

TEST_F(RealityServerTest, WrongShortIdNameOrClockIsRelayed) {
  struct Case {
    std::string name;
    nlohmann::json reality;
    std::string shortId;
    std::string serverName;
  } cases[] = {
      {"wrong short id", nlohmann::json::object(), "5e12", "dest.test"},
      {"wrong server name", {{"server-names", {"other.test"}}}, "5e11", "dest.test"},
      // The client's clock has whole seconds: a microsecond of leeway admits nobody.
      {"clock beyond max-time-difference", {{"max-time-difference", 1}}, "5e11", "dest.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (listener_) (void)listener_->Close();
    uint16_t port = Start(c.reality);
    ASSERT_NE(port, 0);
    const size_t before = tunnel_->Connections().size();
    EXPECT_FALSE(Echoes(Client(port, c.shortId, c.serverName)));
    // Only inner connections to dest reached the tunnel, no client stream.
    for (size_t i = before; i < tunnel_->Connections().size(); ++i) {
      EXPECT_EQ(tunnel_->Connections()[i]->DstPort, site_->port());
    }
  }
}

// The Trojan and VMess servers take REALITY through the same setup.
TEST_F(RealityServerTest, TrojanAndVmessServersTakeReality) {
  for (const char* type : {"trojan", "vmess"}) {
    SCOPED_TRACE(type);
    if (listener_) (void)listener_->Close();
    uint16_t port = Start(nlohmann::json::object(), type);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(Echoes(Client(port, "5e11", "dest.test", type)));
    EXPECT_EQ(tunnel_->Connections().back()->InUser, "ru");
  }
}

}  // namespace
}  // namespace tessik::listener::reality
