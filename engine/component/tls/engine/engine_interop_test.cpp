// The engine against independent TLS servers: openssl s_server and gnutls-serv with RSA,
// ECDSA and Ed25519 certificates, nghttpd for HTTP/2 over ALPN.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/httpclient/http2.h"
#include "common/net/socket_conn.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/presets.h"
#include "component/tls/fingerprint.h"
#include "component/tls/mimic.h"
#include "testing/nghttpd_peer.h"
#include "testing/peer_process.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"

namespace tessik::tls::engine {
namespace {

using asio::ip::tcp;
using testing::PemPair;

Task<Result<std::unique_ptr<net::Conn>>> Dial(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return net::NewTcpConn(std::move(socket));
}

struct Outcome {
  Status handshake;
  std::string alpn;
  std::string reply;
  uint16_t version = 0;
};

// Handshakes with `identity`, writes `line` and reads `want` bytes back.
Task<Outcome> Exchange(uint16_t port, std::shared_ptr<const TlsSettings> settings,
                       HelloIdentity identity, std::string line, size_t want,
                       std::function<Status(ClientConn&)> edit = {}) {
  Outcome out;
  auto tcp = co_await Dial(port);
  if (!tcp) {
    out.handshake = Fail(tcp.error());
    co_return out;
  }
  auto conn = ClientConn::New(std::move(*tcp), ClientConfig{.settings = std::move(settings),
                                                            .identity = std::move(identity)});
  if (!conn) {
    out.handshake = Fail(conn.error());
    co_return out;
  }
  if (edit) {
    if (auto edited = edit(**conn); !edited) {
      out.handshake = edited;
      co_return out;
    }
  }
  out.handshake = co_await (*conn)->Handshake();
  if (!out.handshake) co_return out;
  out.alpn = (*conn)->NegotiatedProtocol();
  out.version = (*conn)->Agreed().version;
  if (!line.empty()) {
    auto written = co_await (*conn)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!written) {
      out.handshake = Fail(written.error());
      co_return out;
    }
    std::vector<uint8_t> chunk(4096);
    while (out.reply.size() < want) {
      auto n = co_await (*conn)->Read(chunk);
      if (!n) break;
      out.reply.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
  }
  (void)co_await (*conn)->CloseNotify();
  co_return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every identity the engine can imitate, the plain hello included, and randomized hellos of
// fixed seeds besides the process's own.
std::vector<std::pair<std::string, HelloIdentity>> AllIdentities() {
  std::vector<std::pair<std::string, HelloIdentity>> out;
  for (auto& [name, identity] : FingerprintTable()) {
    if (name != "random") out.emplace_back(name, identity);
  }
  out.emplace_back("plain", HelloIdentity{});
  for (uint8_t i = 0; i < 16; ++i) {
    std::array<uint8_t, 32> seed{};
    seed.fill(i);
    out.emplace_back("randomized seed " + std::to_string(i),
                     HelloIdentity{.client = "Randomized",
                                   .version = "0",
                                   .seed = seed,
                                   .weights = RandomizedFingerprintWeights()});
  }
  return out;
}

class EngineInteropTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "engine ca", .isCA = true});
    leaf_ = testing::MakeCert({.commonName = "server",
                               .dnsNames = {"server.test"},
                               .issuer = &ca_,
                               .keyType = GetParam()});
    certPath_ = dir_.Write("cert.pem", leaf_.cert);
    keyPath_ = dir_.Write("key.pem", leaf_.key);
  }

  std::shared_ptr<TlsSettings> Settings() const {
    auto s = std::make_shared<TlsSettings>();
    s->ServerName = "server.test";
    s->RootCAs = CertPool::New();
    s->RootCAs->AppendCertsFromPEM(ca_.cert);
    return s;
  }

  testing::TempDir dir_;
  PemPair ca_, leaf_;
  std::string certPath_, keyPath_;

  // Browsers do not offer Ed25519 signatures: with an Ed25519 certificate only the hellos
  // that offer it can succeed, the others must fail as those browsers do.
  bool Offers(const HelloIdentity& identity) const {
    if (GetParam() != "ed25519") return true;
    TlsSettings settings;
    settings.ServerName = "server.test";
    ClientHelloState hello;
    if (!BuildHello(settings, identity, HelloContextFor(settings), nullptr, hello)) return false;
    const Extension* sigalgs = hello.spec.Find(ext::SignatureAlgorithms);
    return sigalgs != nullptr &&
           std::ranges::find(sigalgs->values, 0x0807) != sigalgs->values.end();
  }
};

std::string Reversed(std::string s) {
  // s_server -rev answers each line reversed, the line break kept last.
  std::string body = s.substr(0, s.size() - 1);
  return std::string(body.rbegin(), body.rend()) + "\n";
}

TEST_P(EngineInteropTest, EveryPresetCompletesTls13WithOpensslServer) {
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  auto server = testing::OpensslServer::Start(
      {"-cert", certPath_, "-key", keyPath_, "-rev", "-tls1_3"}, dir_.path());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  for (const auto& [name, identity] : AllIdentities()) {
    std::string line = "ping " + name + "\n";
    auto out =
        testing::RunTask(Exchange((*server)->port(), Settings(), identity, line, line.size()));
    if (!Offers(identity)) {
      EXPECT_FALSE(out.handshake.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(out.handshake.has_value()) << name << ": " << out.handshake.error().Text();
    EXPECT_EQ(out.version, VersionTLS13) << name;
    EXPECT_EQ(out.reply, Reversed(line)) << name;
  }
}

TEST_P(EngineInteropTest, EveryPresetCompletesTls13WithGnutlsServer) {
  auto program = testing::FindProgram("gnutls-serv");
  if (!program) GTEST_SKIP() << "gnutls-serv is not installed (gnutls-bin)";
  std::unique_ptr<testing::PeerProcess> process;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !process; ++attempt) {
    port = testing::FreeLoopbackPort();
    auto started =
        testing::PeerProcess::Start({*program, "--echo", "-q", "-p", std::to_string(port),
                                     "--x509certfile", certPath_, "--x509keyfile", keyPath_},
                                    dir_.path() + "/gnutls.log");
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    if ((*started)->WaitAccepting(port)) process = std::move(*started);
  }
  ASSERT_TRUE(process) << "gnutls-serv did not start";
  for (const auto& [name, identity] : AllIdentities()) {
    std::string line = "echo " + name + "\n";
    auto out = testing::RunTask(Exchange(port, Settings(), identity, line, line.size()));
    if (!Offers(identity)) {
      EXPECT_FALSE(out.handshake.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(out.handshake.has_value()) << name << ": " << out.handshake.error().Text();
    EXPECT_EQ(out.version, VersionTLS13) << name;
    EXPECT_EQ(out.reply, line) << name;
  }
}

// Our server against independent clients: each must accept the CertificateVerify it gets
// (GnuTLS lists PKCS #1 v1.5 schemes ahead of PSS, which TLS 1.3 forbids in that message).
TEST_P(EngineInteropTest, IndependentClientsCompleteTls13WithOurServer) {
  struct Client {
    const char* program;
    std::vector<std::string> args;  // the port is appended to the last one
  };
  const std::vector<Client> clients = {
      {"gnutls-cli",
       {"--x509cafile", dir_.path() + "/ca.pem", "--sni-hostname", "server.test",
        "--verify-hostname", "server.test", "127.0.0.1", "-p"}},
      {"openssl",
       {"s_client", "-tls1_3", "-CAfile", dir_.path() + "/ca.pem", "-servername", "server.test",
        "-verify_hostname", "server.test", "-verify_return_error", "-connect", "127.0.0.1:"}},
  };
  dir_.Write("ca.pem", ca_.cert);
  auto pair = X509KeyPair(leaf_.cert, leaf_.key);
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  auto settings = std::make_shared<TlsSettings>();
  settings->Certificates.push_back(std::make_shared<KeyPair>(std::move(*pair)));
  for (const auto& client : clients) {
    auto program = testing::FindProgram(client.program);
    if (!program) GTEST_SKIP() << client.program << " is not installed";
    std::string log;
    auto handshake = testing::RunTask([&]() -> Task<Status> {
      auto executor = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      std::vector<std::string> argv = {*program};
      argv.insert(argv.end(), client.args.begin(), client.args.end());
      if (argv.back() == "-p") {
        argv.push_back(std::to_string(acceptor.local_endpoint().port()));
      } else {
        argv.back() += std::to_string(acceptor.local_endpoint().port());
      }
      auto peer = testing::PeerProcess::Start(argv, dir_.path() + "/client.log");
      if (!peer) co_return Fail(peer.error());
      struct KeepLog {
        testing::PeerProcess& peer;
        std::string& log;
        ~KeepLog() { log = peer.Log(); }
      } keepLog{**peer, log};
      // A client that never connects must not hold the test: the acceptor closes after 10 s.
      asio::steady_timer limit(executor, std::chrono::seconds(10));
      limit.async_wait([&acceptor](boost::system::error_code ec) {
        if (!ec) acceptor.close();
      });
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      limit.cancel();
      if (ec) co_return Fail(Error::FromCode(ec));
      auto conn =
          ServerConn::New(net::NewTcpConn(std::move(socket)), ServerOptions{.settings = settings});
      if (!conn) co_return Fail(conn.error());
      (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
      co_return co_await (*conn)->Handshake();
    }());
    EXPECT_TRUE(handshake.has_value()) << client.program << ": " << handshake.error().Text() << "\n"
                                       << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, EngineInteropTest,
                         ::testing::Values("rsa", "p256", "ed25519"));

TEST_P(EngineInteropTest, WrongNameAndExpiryFailVerification) {
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  ca_ = testing::MakeCert({.commonName = "engine ca", .isCA = true});
  leaf_ = testing::MakeCert({.commonName = "server",
                             .dnsNames = {"server.test"},
                             .notBefore = std::chrono::system_clock::now() - std::chrono::hours(2),
                             .notAfter = std::chrono::system_clock::now() + std::chrono::hours(2),
                             .issuer = &ca_,
                             .keyType = GetParam()});
  auto server = testing::OpensslServer::Start(
      {"-cert", dir_.Write("c.pem", leaf_.cert), "-key", dir_.Write("k.pem", leaf_.key), "-rev"},
      dir_.path());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // Firefox offers every signature algorithm of the three certificate kinds but Ed25519.
  auto chrome = GetParam() == "ed25519" ? HelloIdentity{} : GetFingerprint("chrome").first;

  auto good = testing::RunTask(Exchange((*server)->port(), Settings(), chrome, "", 0));
  EXPECT_TRUE(good.handshake.has_value()) << good.handshake.error().Text();

  auto wrongName = Settings();
  wrongName->ServerName = "other.test";
  auto named = testing::RunTask(Exchange((*server)->port(), wrongName, chrome, "", 0));
  ASSERT_FALSE(named.handshake.has_value());
  EXPECT_NE(named.handshake.error().Text().find("failed to verify certificate"), std::string::npos)
      << named.handshake.error().Text();

  // The injected clock, not the machine's, decides expiry.
  auto later = Settings();
  later->Clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(24); };
  auto expired = testing::RunTask(Exchange((*server)->port(), later, chrome, "", 0));
  ASSERT_FALSE(expired.handshake.has_value());
  EXPECT_NE(expired.handshake.error().Text().find("expired"), std::string::npos)
      << expired.handshake.error().Text();
}

TEST_P(EngineInteropTest, ChromeSpeaksHttp2WithNghttpd) {
  if (GetParam() != "p256") GTEST_SKIP() << "one certificate kind is enough here";
  auto peer = testing::NghttpdPeer::Start(dir_, &leaf_);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  auto body = testing::RunTask([&]() -> Task<Result<std::string>> {
    auto tcp = co_await Dial((*peer)->port);
    if (!tcp) co_return Fail(tcp.error());
    auto conn = ClientConn::New(
        std::move(*tcp),
        ClientConfig{.settings = Settings(), .identity = GetFingerprint("chrome").first});
    if (!conn) co_return Fail(conn.error());
    if (auto hs = co_await (*conn)->Handshake(); !hs) co_return Fail(hs.error());
    if ((*conn)->NegotiatedProtocol() != "h2") co_return Fail("ALPN did not agree on h2");
    auto h2 = co_await httpclient::Http2ClientConn::New(std::move(*conn));
    if (!h2) co_return Fail(h2.error());
    auto req = httpclient::NewRequest(context::Background(), "GET",
                                      (*peer)->Url("/small.txt", "server.test"));
    if (!req) co_return Fail(req.error());
    auto resp = co_await (*h2)->RoundTrip(std::shared_ptr<httpclient::Request>(std::move(*req)));
    if (!resp) co_return Fail(resp.error());
    auto text = co_await httpclient::ReadAll(*(*resp)->Body);
    (*h2)->Close(Error::New("done"));
    co_return text;
  }());
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, testing::kSmallBody);
}

TEST_P(EngineInteropTest, WebsocketEditLeavesOnlyHttp11) {
  if (GetParam() != "p256") GTEST_SKIP() << "one certificate kind is enough here";
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  auto server = testing::OpensslServer::Start(
      {"-cert", certPath_, "-key", keyPath_, "-alpn", "h2,http/1.1"}, dir_.path());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto chrome = GetFingerprint("chrome").first;
  auto plain = testing::RunTask(Exchange((*server)->port(), Settings(), chrome, "", 0));
  ASSERT_TRUE(plain.handshake.has_value()) << plain.handshake.error().Text();
  EXPECT_EQ(plain.alpn, "h2");
  auto edited =
      testing::RunTask(Exchange((*server)->port(), Settings(), chrome, "", 0,
                                [](ClientConn& c) { return BuildWebsocketHandshakeState(c); }));
  ASSERT_TRUE(edited.handshake.has_value()) << edited.handshake.error().Text();
  EXPECT_EQ(edited.alpn, "http/1.1");
}

TEST_P(EngineInteropTest, PskPresetsResumeWithTheirTicket) {
  if (GetParam() != "p256") GTEST_SKIP() << "one certificate kind is enough here";
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  auto server = testing::OpensslServer::Start(
      {"-cert", certPath_, "-key", keyPath_, "-rev", "-tls1_3"}, dir_.path());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto cache = NewLRUClientSessionCache(8);
  auto run = [&](const HelloIdentity& identity) {
    return testing::RunTask([&]() -> Task<std::pair<bool, bool>> {
      auto tcp = co_await Dial((*server)->port());
      if (!tcp) co_return std::make_pair(false, false);
      auto conn = ClientConn::New(
          std::move(*tcp),
          ClientConfig{.settings = Settings(), .identity = identity, .sessionCache = cache});
      if (!conn || !co_await (*conn)->Handshake()) co_return std::make_pair(false, false);
      // The exchange lets the tickets that follow the handshake arrive.
      std::string line = "ticket\n";
      (void)co_await (*conn)->Write(Bytes(line));
      std::vector<uint8_t> chunk(64);
      (void)co_await (*conn)->Read(chunk);
      bool resumed = (*conn)->Agreed().didResume;
      (void)co_await (*conn)->CloseNotify();
      co_return std::make_pair(true, resumed);
    }());
  };
  for (const char* name : {"chrome_psk", "chrome_padding_psk_shuffle", "chrome_pq_psk"}) {
    auto identity = GetFingerprint(name).first;
    auto first = run(identity);
    ASSERT_TRUE(first.first) << name;
    auto second = run(identity);
    ASSERT_TRUE(second.first) << name;
    EXPECT_TRUE(second.second) << name << " did not resume";
  }
  // A preset without the extension never offers the ticket.
  auto plain = run(GetFingerprint("chrome").first);
  ASSERT_TRUE(plain.first);
  EXPECT_FALSE(plain.second);
}

TEST_P(EngineInteropTest, ChromeFallsBackToTls12) {
  if (GetParam() == "ed25519") GTEST_SKIP() << "TLS 1.2 suites authenticate with RSA or ECDSA";
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  auto chrome = GetFingerprint("chrome").first;
  auto server = testing::OpensslServer::Start(
      {"-cert", certPath_, "-key", keyPath_, "-rev", "-tls1_2"}, dir_.path());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  std::string line = "over tls 1.2\n";
  auto out = testing::RunTask(Exchange((*server)->port(), Settings(), chrome, line, line.size()));
  ASSERT_TRUE(out.handshake.has_value()) << out.handshake.error().Text();
  EXPECT_EQ(out.version, VersionTLS12);
  EXPECT_EQ(out.reply, Reversed(line));

  auto program = testing::FindProgram("gnutls-serv");
  if (!program) GTEST_SKIP() << "gnutls-serv is not installed (gnutls-bin)";
  std::unique_ptr<testing::PeerProcess> process;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !process; ++attempt) {
    port = testing::FreeLoopbackPort();
    auto started = testing::PeerProcess::Start(
        {*program, "--echo", "-q", "-p", std::to_string(port), "--priority", "NORMAL:-VERS-TLS1.3",
         "--x509certfile", certPath_, "--x509keyfile", keyPath_},
        dir_.path() + "/gnutls12.log");
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    if ((*started)->WaitAccepting(port)) process = std::move(*started);
  }
  ASSERT_TRUE(process) << "gnutls-serv did not start";
  for (const char* name : {"chrome", "firefox", "safari"}) {
    auto echoed =
        testing::RunTask(Exchange(port, Settings(), GetFingerprint(name).first, line, line.size()));
    ASSERT_TRUE(echoed.handshake.has_value()) << name << ": " << echoed.handshake.error().Text();
    EXPECT_EQ(echoed.version, VersionTLS12) << name;
    EXPECT_EQ(echoed.reply, line) << name;
  }
}

}  // namespace
}  // namespace tessik::tls::engine
