// The TLS stream's three clients over real sockets: the fingerprinted and the standard client
// against openssl s_server, REALITY against the test REALITY server, and ECH without a
// fingerprint against the engine's server role holding the ECH keys (the outer hello decoded
// by tshark).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/mimic.h"
#include "component/tls/reality.h"
#include "component/tls/tls_conn.h"
#include "testing/coro_assert.h"
#include "testing/ech_keys.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/reality_peer.h"
#include "testing/tls_peer.h"
#include "testing/tshark.h"
#include "transport/vmess/tls.h"

namespace tessik::vmess {
namespace {

using asio::ip::tcp;

// A stream that keeps a copy of everything written through it.
class Recording final : public net::ConnWrapper {
 public:
  Recording(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::string> sent)
      : ConnWrapper(std::move(inner)), sent_(std::move(sent)) {}
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    sent_->append(reinterpret_cast<const char*>(b.data()), b.size());
    return inner_->Write(b);
  }

 private:
  std::shared_ptr<std::string> sent_;
};

void RunOnce(Task<void> task) {
  asio::io_context io;
  testing::RunTask(io, std::move(task));
}

class TLSStreamPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "stream ca", .isCA = true});
    leaf_ = testing::MakeCert(
        {.commonName = "server", .dnsNames = {"server.test", "public.test"}, .issuer = &ca_});
    pin_ = ca::CalculateFingerprint(testing::CertDer(leaf_.cert));
  }

  TLSConfig Pinned(std::string fingerprint) const {
    TLSConfig config;
    config.Host = "server.test";
    config.FingerPrint = pin_;
    config.ClientFingerprint = std::move(fingerprint);
    config.NextProtos = {"h2", "http/1.1"};
    return config;
  }

  testing::TempDir dir_;
  testing::PemPair ca_, leaf_;
  std::string pin_;
};

TEST_F(TLSStreamPeers, EveryClientAgainstOpensslServer) {
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  auto server = testing::OpensslServer::Start(
      {"-cert", dir_.Write("cert.pem", leaf_.cert), "-key", dir_.Write("key.pem", leaf_.key),
       "-rev", "-alpn", "h2,http/1.1"},
      dir_.path());
  ASSERT_TRUE(server) << server.error().Text();
  struct Case {
    std::string fingerprint;
    bool mimic;  // the engine's client, not the standard one
  };
  for (const Case& c : {Case{"chrome", true}, Case{"firefox", true}, Case{"safari", true},
                        Case{"randomized", true}, Case{"none", false}}) {
    SCOPED_TRACE(c.fingerprint);
    TLSConfig config = Pinned(c.fingerprint);
    asio::io_context io;
    auto raw = testing::DialLoopback(io, (*server)->port());
    ASSERT_TRUE(raw);
    testing::RunTask(io, [&]() -> Task<void> {
      auto conn = co_await StreamTLSConn(context::Background(), std::move(raw), config);
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        co_return;
      }
      EXPECT_EQ(dynamic_cast<tls::MimicTlsConn*>(conn->get()) != nullptr, c.mimic);
      // A randomized hello offers ALPN only with some odds.
      std::string alpn = tls::GetTLSConnectionState(conn->get()).NegotiatedProtocol;
      if (c.fingerprint != "randomized" || !alpn.empty()) {
        EXPECT_EQ(alpn, "h2");
      }
      CO_ASSERT_TRUE(co_await (*conn)->Write(testing::Bytes("fingerprinted\n")));
      std::string back(14, '\0');
      CO_ASSERT_TRUE(co_await net::ReadFull(
          **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
      EXPECT_EQ(back, "detnirpregnif\n");
      (void)(*conn)->Close();
    }());
  }

  // The pin is checked by the engine's client too.
  TLSConfig wrong = Pinned("chrome");
  wrong.FingerPrint = std::string(64, 'a');
  asio::io_context io;
  auto raw = testing::DialLoopback(io, (*server)->port());
  ASSERT_TRUE(raw);
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn = co_await StreamTLSConn(context::Background(), std::move(raw), wrong);
    CO_ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find("fingerprint"), std::string::npos) << conn.error().Text();
  }());
}

TEST_F(TLSStreamPeers, RealityThroughTheStream) {
  auto server = std::make_shared<testing::RealityServer>();
  auto key = tls::engine::EcdhKey::Generate(tls::X25519);
  ASSERT_TRUE(key);
  server->key = *key;
  server->shortId = {0x5e, 0x11, 0, 0, 0, 0, 0, 0};
  auto reality = std::make_shared<tls::RealityConfig>();
  std::ranges::copy(server->key->Public(), reality->PublicKey.begin());
  reality->ShortID = server->shortId;
  TLSConfig config;
  config.Host = "www.example.test";
  config.ClientFingerprint = "chrome";
  config.Reality = reality;
  RunOnce([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    Spawn(executor, testing::ServeReality(server, net::NewTcpConn(std::move(accepted))));
    auto conn =
        co_await StreamTLSConn(context::Background(), net::NewTcpConn(std::move(client)), config);
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      co_return;
    }
    CO_ASSERT_TRUE(co_await (*conn)->Write(testing::Bytes("through REALITY")));
    std::string back(15, '\0');
    CO_ASSERT_TRUE(co_await net::ReadFull(
        **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    EXPECT_EQ(back, "through REALITY");
    (void)(*conn)->Close();
  }());
  EXPECT_EQ(server->authenticated, 1);
}

TEST_F(TLSStreamPeers, EchWithoutAFingerprintReachesTheInnerName) {
  testing::EchKeys ech = testing::MakeEchKeys("public.test");
  auto pair = tls::X509KeyPair(leaf_.cert, leaf_.key);
  ASSERT_TRUE(pair);
  auto serverSettings = std::make_shared<tls::TlsSettings>();
  serverSettings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  serverSettings->NextProtos = {"h2", "http/1.1"};
  serverSettings->EncryptedClientHelloKeys = ech.keys;

  TLSConfig config = Pinned("none");
  auto echConfig = std::make_shared<ech::Config>();
  echConfig->GetEncryptedClientHelloConfigList =
      [list = ech.configList](context::ContextPtr,
                              std::string name) -> Task<Result<std::vector<uint8_t>>> {
    if (name != "server.test") co_return Fail(Error::New("asked for " + name));
    co_return list;
  };
  config.ECH = echConfig;

  auto sent = std::make_shared<std::string>();
  std::string sawName;
  bool accepted = false;
  RunOnce([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto serverConn = tls::engine::ServerConn::New(
        net::NewTcpConn(std::move(socket)), tls::engine::ServerOptions{.settings = serverSettings});
    CO_ASSERT_TRUE(serverConn);
    std::shared_ptr<tls::engine::ServerConn> server = std::move(*serverConn);
    Spawn(executor, [server]() -> Task<void> {
      if (!co_await server->Handshake()) co_return;
      std::vector<uint8_t> buffer(64);
      auto n = co_await server->Read(buffer);
      if (n) (void)co_await server->Write(std::span<const uint8_t>(buffer.data(), *n));
    });
    auto conn = co_await StreamTLSConn(
        context::Background(),
        std::make_unique<Recording>(net::NewTcpConn(std::move(client)), sent), config);
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      co_return;
    }
    accepted = tls::GetTLSConnectionState(conn->get()).ECHAccepted;
    CO_ASSERT_TRUE(co_await (*conn)->Write(testing::Bytes("inner")));
    std::string back(5, '\0');
    CO_ASSERT_TRUE(co_await net::ReadFull(
        **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    EXPECT_EQ(back, "inner");
    if (server->ClientHello() != nullptr) sawName = server->ClientHello()->serverName;
    (void)(*conn)->Close();
  }());
  EXPECT_TRUE(accepted);
  EXPECT_EQ(sawName, "server.test");
  EXPECT_EQ(sent->find("server.test"), std::string::npos);

  // On the wire, tshark finds only the public name.
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  ASSERT_GT(sent->size(), 9u);
  size_t length = (static_cast<uint8_t>((*sent)[3]) << 8) | static_cast<uint8_t>((*sent)[4]);
  ASSERT_GE(sent->size(), 5 + length);
  std::vector<uint8_t> hello(sent->begin() + 5, sent->begin() + 5 + static_cast<long>(length));
  std::string pcap = dir_.path() + "/outer.pcap";
  testing::WriteHelloPcap(pcap, {hello});
  EXPECT_EQ(testing::RunTshark({"-r", pcap, "-d", "tcp.port==443,tls", "-T", "fields", "-e",
                                "tls.handshake.extensions_server_name"}),
            "public.test\n");
}

}  // namespace
}  // namespace tessik::vmess
