// The Trojan adapter against trojan 1.16 on loopback (a pinned self-signed certificate), with
// traffic entering through the tunnel's SOCKS5 test front; and its option handling.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/trojan.h"
#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/tls_conn.h"
#include "testing/adapter_route.h"
#include "testing/coro_assert.h"
#include "testing/ech_keys.h"
#include "testing/echo_peers.h"
#include "testing/nginx_origin.h"
#include "testing/reality_peer.h"
#include "testing/tls_peer.h"
#include "testing/trojan_peer.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace tessik::outbound::trojan_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

Result<std::shared_ptr<adapter::Proxy>> ParseTrojan(nlohmann::ordered_json extra) {
  nlohmann::ordered_json map = {{"type", "trojan"},
                                {"name", "tj"},
                                {"server", "127.0.0.1"},
                                {"port", 443},
                                {"password", "right password"}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  return adapter::ParseProxy(map);
}

const Trojan& Unwrapped(const std::shared_ptr<adapter::Proxy>& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy->Adapter());
  return dynamic_cast<const Trojan&>(*wrapper->Wrapped());
}

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Names, ALPN and the layers each "network" gets.
TEST(TrojanTest, Defaults) {
  struct Case {
    nlohmann::ordered_json extra;
    std::string tlsHost;
    std::vector<std::string> tlsAlpn;
    std::vector<std::string> wsAlpn;  // empty: no WebSocket layer
  } cases[] = {
      {{}, "127.0.0.1", {"h2", "http/1.1"}, {}},
      {{{"sni", "t.test"}, {"alpn", {"x"}}}, "t.test", {"x"}, {}},
      {{{"network", "h2"}}, "127.0.0.1", {"h2", "http/1.1"}, {}},
      {{{"network", "ws"}}, "127.0.0.1", {"h2", "http/1.1"}, {"http/1.1"}},
      {{{"network", "ws"}, {"alpn", {"x"}}, {"sni", "w.test"}}, "w.test", {"x"}, {"x"}},
  };
  for (const auto& c : cases) {
    auto proxy = ParseTrojan(c.extra);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    const Trojan& t = Unwrapped(*proxy);
    EXPECT_EQ(t.TLSSettings().Host, c.tlsHost) << c.extra.dump();
    EXPECT_EQ(t.TLSSettings().NextProtos, c.tlsAlpn) << c.extra.dump();
    if (c.wsAlpn.empty()) continue;
    const auto& ws = t.WebsocketSettings();
    EXPECT_EQ(ws.Host, c.tlsHost);
    EXPECT_EQ(ws.Port, "443");
    ASSERT_TRUE(ws.TLSConfig);
    EXPECT_EQ(ws.TLSConfig->NextProtos, c.wsAlpn);
    EXPECT_EQ(ws.TLSConfig->ServerName, c.tlsHost);
  }
  auto proxy = ParseTrojan({{"udp", true}});
  ASSERT_TRUE(proxy);
  EXPECT_TRUE((*proxy)->SupportUDP());
  EXPECT_TRUE((*proxy)->SupportUOT());
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::Trojan);
}

TEST(TrojanTest, ConstructionErrors) {
  const std::string key = "SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE";  // 32 bytes
  struct Case {
    nlohmann::ordered_json extra;
    std::string error;  // "" builds
  } cases[] = {
      {{{"ss-opts", {{"enabled", true}}}}, "empty password"},
      {{{"ss-opts", {{"enabled", false}, {"method", "nonsense"}}}}, ""},
      {{{"ss-opts", {{"enabled", true}, {"password", "p"}}}}, ""},
      {{{"ss-opts", {{"enabled", true}, {"password", "p"}, {"method", "chacha20-ietf-poly1305"}}}},
       ""},
      {{{"ss-opts", {{"enabled", true}, {"password", "p"}, {"method", "nonsense"}}}},
       "cipher not supported"},
      {{{"reality-opts", {{"public-key", key}}}}, ""},
      {{{"reality-opts", {{"public-key", key + "="}}}}, "invalid REALITY public key"},
      {{{"reality-opts", {{"public-key", "c2hvcnQ"}}}}, "invalid REALITY public key"},
      {{{"reality-opts", {{"public-key", key}, {"short-id", "ab"}}}}, ""},
      {{{"reality-opts", {{"public-key", key}, {"short-id", "0123456789abcdef"}}}}, ""},
      {{{"reality-opts", {{"public-key", key}, {"short-id", "0123456789abcdef0"}}}},
       "invalid REALITY short ID"},
      {{{"reality-opts", {{"public-key", key}, {"short-id", "0123456789abcdef01"}}}},
       "invalid REALITY short id"},
      {{{"reality-opts", {{"public-key", key}, {"short-id", "xyz1"}}}}, "invalid REALITY short ID"},
      {{{"ech-opts", {{"enable", false}, {"config", "!!"}}}}, ""},
      {{{"ech-opts", {{"enable", true}, {"config", "!!"}}}},
       "base64 decode ech config string failed: "},
      {{{"network", "ws"}, {"fingerprint", "zz"}}, "?"},
  };
  for (const auto& c : cases) {
    auto proxy = ParseTrojan(c.extra);
    if (c.error.empty()) {
      EXPECT_TRUE(proxy) << c.extra.dump() << ": " << proxy.error().Text();
    } else if (c.error == "?") {
      EXPECT_FALSE(proxy) << c.extra.dump();
    } else {
      ASSERT_FALSE(proxy) << c.extra.dump();
      EXPECT_TRUE(proxy.error().Text().starts_with(c.error))
          << c.extra.dump() << ": " << proxy.error().Text();
    }
  }
}

// A gRPC node dials its server (here nobody listens); a REALITY node fails without ever sending
// a plain hello.
TEST(TrojanTest, UnbuiltLayersFailTheDial) {
  auto grpc = ParseTrojan({{"network", "grpc"}, {"port", 1}});
  ASSERT_TRUE(grpc);
  auto dial =
      BlockOn(Workers::Default().Next(),
              (*grpc)->DialContext(context::Background(),
                                   testing::Destination("127.0.0.1", 80, constant::NetWork::TCP)));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(
      dial.error().Text().starts_with("127.0.0.1:1 connect error: 127.0.0.1:1 connect error"))
      << dial.error().Text();

  testing::TcpEcho listener;
  auto reality = ParseTrojan(
      {{"port", listener.Port()},
       {"reality-opts", {{"public-key", "SGVsbG8gV29ybGQhIFRoaXMgaXMgMzIgYnl0ZXMgISE"}}}});
  ASSERT_TRUE(reality);
  dial = BlockOn(
      Workers::Default().Next(),
      (*reality)->DialContext(context::Background(),
                              testing::Destination("127.0.0.1", 80, constant::NetWork::TCP)));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(Is(dial.error(), vmess::ErrRealityNeedsFingerprint())) << dial.error().Text();
}

// With a client fingerprint a REALITY node reaches the server through the browser-like hello
// and its short ID, over TLS or gRPC; the server, once it has proved itself, reads the Trojan
// header inside. A wrong short ID is not let in: the server treats the client as a visitor of
// the website.
TEST(TrojanTest, RealityCarriesTheHeader) {
  struct Case {
    std::string network;
    std::string shortId;
    bool authenticated;
  } cases[] = {
      {"", "5e11", true}, {"grpc", "5e11", true}, {"", "5e12", false}, {"grpc", "5e12", false}};
  for (const auto& c : cases) {
    const std::string label = c.network + " " + c.shortId;
    testing::RealitySite site;
    auto& server = site.server;
    if (c.network == "grpc") site.ServeGunTunnels();
    std::string header;
    Status dialed;
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      asio::ip::tcp::acceptor acceptor(
          executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto proxy = ParseTrojan(
          {{"port", acceptor.local_endpoint().port()},
           {"sni", "www.example.test"},
           {"network", c.network},
           {"client-fingerprint", "chrome"},
           {"reality-opts", {{"public-key", site.publicKey}, {"short-id", c.shortId}}}});
      CO_ASSERT_TRUE(proxy);
      Spawn(executor, testing::AcceptReality(acceptor, server));
      auto conn = co_await (*proxy)->DialContext(
          context::Background(), testing::Destination("10.0.0.1", 80, constant::NetWork::TCP));
      if (!conn) {
        dialed = Fail(conn.error());
        co_return;
      }
      // A gRPC stream opens its connection in the background: a client that is not let in
      // learns it here, from the read.
      std::string back(56, '\0');
      auto read = co_await net::ReadFull(
          **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
      if (read) header = back;
      if (!read) dialed = Fail(read.error());
      (void)(*conn)->Close();
    }());
    if (c.authenticated) {
      ASSERT_TRUE(dialed) << label << ": " << dialed.error().Text();
      EXPECT_EQ(server->authenticated, 1) << label;
      const auto hex = trojan::Key("right password");
      EXPECT_EQ(header, std::string(hex.begin(), hex.end())) << label;
    } else {
      EXPECT_FALSE(dialed) << label;
      EXPECT_EQ(header, "") << label;
      EXPECT_EQ(server->authenticated, 0) << label;
      EXPECT_EQ(server->relayed, 1) << label;
    }
  }
}

// An "ech-opts" block with a fixed list hides the real server name in the encrypted hello: the
// server reads the inner name and then the Trojan header; the name never crosses in the clear.
TEST(TrojanTest, EchCarriesTheInnerName) {
  testing::EchKeys ech = testing::MakeEchKeys("public.test");
  auto cert = testing::MakeCert({.commonName = "server", .dnsNames = {"server.test"}});
  auto pair = tls::X509KeyPair(cert.cert, cert.key);
  ASSERT_TRUE(pair);
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  settings->NextProtos = {"h2", "http/1.1"};
  settings->EncryptedClientHelloKeys = ech.keys;

  std::string sawName;
  std::string header;
  Status dialed;
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    asio::ip::tcp::acceptor acceptor(executor,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto proxy =
        ParseTrojan({{"port", acceptor.local_endpoint().port()},
                     {"sni", "server.test"},
                     {"skip-cert-verify", true},
                     {"ech-opts", {{"enable", true}, {"config", base64::Encode(ech.configList)}}}});
    CO_ASSERT_TRUE(proxy);
    auto serve = [&acceptor, &sawName, &header, settings]() -> Task<void> {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto server = tls::engine::ServerConn::New(net::NewTcpConn(std::move(socket)),
                                                 tls::engine::ServerOptions{.settings = settings});
      if (!server || !co_await (*server)->Handshake()) co_return;
      if ((*server)->ClientHello() != nullptr) sawName = (*server)->ClientHello()->serverName;
      std::string got(56, '\0');
      if (co_await net::ReadFull(**server,
                                 std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))) {
        header = got;
      }
      (void)co_await (*server)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ok"), 2));
      std::vector<uint8_t> rest(64);
      while (co_await (*server)->Read(rest)) {
      }
    };
    Spawn(executor, std::move(serve));
    auto conn = co_await (*proxy)->DialContext(
        context::Background(), testing::Destination("10.0.0.1", 80, constant::NetWork::TCP));
    if (!conn) {
      dialed = Fail(conn.error());
      co_return;
    }
    CO_ASSERT_TRUE(co_await (*conn)->Write(View("after the header")));
    std::string back(2, '\0');
    (void)co_await net::ReadFull(**conn,
                                 std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    EXPECT_EQ(back, "ok");
    (void)(*conn)->Close();
  }());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  EXPECT_EQ(sawName, "server.test");
  const auto hex = trojan::Key("right password");
  EXPECT_EQ(header, std::string(hex.begin(), hex.end()));
}

class TrojanE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
    auto server = testing::TrojanServer::Start(dir_, origin_->port);
    if (!server) GTEST_SKIP() << server.error().Text();
    server_ = std::move(*server);
  }
  nlohmann::ordered_json Node(const std::string& password) const {
    return {{"port", server_->port},
            {"password", password},
            {"sni", "trojan.test"},
            {"fingerprint", server_->pin},
            {"udp", true}};
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
  std::unique_ptr<testing::TrojanServer> server_;
};

TEST_F(TrojanE2ETest, DownloadDatagramsAndFallback) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 9));
  origin_->Write("big.bin", body);
  auto proxy = ParseTrojan(Node("right password"));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  {
    AdapterRoute route(*proxy);
    auto ran = route.Curl({origin_->Url("/big.bin")}, 60s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << server_->process->Log();
    EXPECT_TRUE(ran.out == body);
  }

  // 10,000 bytes leave as records of 8192 and 1808 bytes; the echo returns both.
  testing::UdpEcho echo;
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor,
                    (*proxy)->ListenPacketContext(
                        context::Background(),
                        testing::Destination("127.0.0.1", echo.Port(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::shared_ptr<constant::PacketConn> conn = std::move(*pc);
  const std::string payload(10000, 'u');
  const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), echo.Port());
  auto sent = BlockOn(executor, conn->WriteTo(View(payload), to));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(*sent, payload.size());
  std::vector<uint8_t> buffer(65536);
  std::vector<size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    (void)conn->SetReadDeadline(net::DeadlineAfter(10s));
    auto r = BlockOn(executor, conn->ReadFrom(buffer));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->from, to);
    sizes.push_back(r->n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 1808}));
  (void)conn->Close();

  // A wrong password: the server hands the stream to its fallback, the origin, which answers
  // the header line as a bad request.
  auto wrong = ParseTrojan(Node("wrong password"));
  ASSERT_TRUE(wrong);
  auto reply = BlockOn(executor, [&]() -> Task<std::string> {
    auto c = co_await (*wrong)->DialContext(
        context::Background(), testing::Destination("127.0.0.1", 80, constant::NetWork::TCP));
    if (!c) co_return "dial: " + c.error().Text();
    (void)(*c)->SetReadDeadline(net::DeadlineAfter(10s));
    std::string text;
    uint8_t chunk[4096];
    for (;;) {
      auto n = co_await (*c)->Read(chunk);
      if (!n || *n == 0) break;
      text.append(reinterpret_cast<const char*>(chunk), *n);
    }
    (void)(*c)->Close();
    co_return text;
  }());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

// Over WebSocket inside TLS to v2ray: "server" is a hosts name and no "sni" is given, so the
// certificate is checked for that name; a download and a datagram pass.
TEST_F(TrojanE2ETest, WebsocketOverTlsToV2ray) {
  auto server = testing::V2rayTrojan::Start(dir_, true);
  if (!server) GTEST_SKIP() << server.error().Text();
  auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(trie->Insert("v2ray.test", *resolver::NewHostValue({"127.0.0.1"})));
  resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
  auto proxy = ParseTrojan({{"server", "v2ray.test"},
                            {"port", (*server)->port},
                            {"password", "v2 password"},
                            {"network", "ws"},
                            {"ws-opts", {{"path", "/tj"}}},
                            {"fingerprint", (*server)->pin},
                            {"udp", true}});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  {
    AdapterRoute route(*proxy);
    auto ran = route.Curl({origin_->Url("/index.html")});
    EXPECT_TRUE(ExitedWith(ran, 0)) << (*server)->process->Log();
    EXPECT_EQ(ran.out, "hello\n");
  }
  testing::UdpEcho echo;
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor,
                    (*proxy)->ListenPacketContext(
                        context::Background(),
                        testing::Destination("127.0.0.1", echo.Port(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::shared_ptr<constant::PacketConn> conn = std::move(*pc);
  const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), echo.Port());
  ASSERT_TRUE(BlockOn(executor, conn->WriteTo(View("datagram"), to)));
  std::vector<uint8_t> buffer(2048);
  (void)conn->SetReadDeadline(net::DeadlineAfter(10s));
  auto r = BlockOn(executor, conn->ReadFrom(buffer));
  ASSERT_TRUE(r) << r.error().Text() << (*server)->process->Log();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r->n)), "datagram");
  (void)conn->Close();
  resolver::SetConfiguredHosts(nullptr);
}

}  // namespace
}  // namespace tessik::outbound::trojan_e2e_test
