// The engine's client against its own server role: the hybrid post-quantum group, encrypted
// client hello and certificate compression; and the TLS 1.2 fallback against real servers.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/socket_conn.h"
#include "component/ech/ech.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/presets.h"
#include "component/tls/fingerprint.h"
#include "component/tls/mimic.h"
#include "component/tls/tls_conn.h"
#include "testing/ech_keys.h"
#include "testing/peer_process.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"
#include "testing/tls_records.h"
#include "testing/tshark.h"

namespace tessik::tls::engine::engine_roles_test {
namespace {

using asio::ip::tcp;

struct SocketPair {
  std::unique_ptr<net::Conn> client;
  std::unique_ptr<net::Conn> server;
};

Task<SocketPair> Connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{net::NewTcpConn(std::move(client)), net::NewTcpConn(std::move(server))};
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct RoleOutcome {
  Status client;
  Status server;
  std::string echoed;
  std::string readError;  // the client's read of the echo, when it failed
  Negotiated clientAgreed;
  Negotiated serverAgreed;
  std::string serverSawName;
};

// Hands the client side a connected socket and the outcome to fill: it runs the handshake
// into `client`, writes "over the engine" and reads the echo.
using ClientSide = std::function<Task<void>(std::unique_ptr<net::Conn>, RoleOutcome&)>;

// `client` against a ServerConn that echoes one message.
RoleOutcome RunWith(ClientSide client, ServerOptions serverOptions) {
  return testing::RunTask([&]() -> Task<RoleOutcome> {
    RoleOutcome out;
    auto pair = co_await Connected();
    auto executor = co_await asio::this_coro::executor;
    auto server = ServerConn::New(std::move(pair.server), std::move(serverOptions));
    if (!server) {
      out.server = Fail(server.error());
      co_return out;
    }
    auto serverConn = std::shared_ptr<ServerConn>(std::move(*server));
    auto serverDone = std::make_shared<bool>(false);
    auto serverStatus = std::make_shared<Status>();
    Spawn(executor, [serverConn, serverDone, serverStatus]() -> Task<void> {
      *serverStatus = co_await serverConn->Handshake();
      if (*serverStatus) {
        std::vector<uint8_t> buffer(256);
        auto n = co_await serverConn->Read(buffer);
        if (n) (void)co_await serverConn->Write(std::span<const uint8_t>(buffer.data(), *n));
      }
      *serverDone = true;
    });
    co_await client(std::move(pair.client), out);
    while (!*serverDone) (void)co_await SleepFor(std::chrono::milliseconds(1));
    out.server = *serverStatus;
    out.serverAgreed = serverConn->Agreed();
    if (serverConn->ClientHello() != nullptr)
      out.serverSawName = serverConn->ClientHello()->serverName;
    co_return out;
  }());
}

// After the client's handshake: one message out, the echo (or the read's error) back.
Task<void> EchoOnce(net::Conn& conn, RoleOutcome& out) {
  (void)co_await conn.Write(Bytes("over the engine"));
  std::vector<uint8_t> buffer(256);
  auto n = co_await conn.Read(buffer);
  if (n) {
    out.echoed.assign(reinterpret_cast<const char*>(buffer.data()), *n);
  } else {
    out.readError = n.error().Text();
  }
}

// The engine's client with `identity` and `settings`.
ClientSide EngineClient(std::shared_ptr<const TlsSettings> settings, HelloIdentity identity) {
  return [settings, identity](std::unique_ptr<net::Conn> conn, RoleOutcome& out) -> Task<void> {
    auto client =
        ClientConn::New(std::move(conn), ClientConfig{.settings = settings, .identity = identity});
    if (!client) {
      out.client = Fail(client.error());
      co_return;
    }
    out.client = co_await (*client)->Handshake();
    if (out.client) {
      co_await EchoOnce(**client, out);
      out.clientAgreed = (*client)->Agreed();
    }
    (void)(*client)->Close();
  };
}

RoleOutcome RunPair(std::shared_ptr<const TlsSettings> clientSettings, HelloIdentity identity,
                    ServerOptions serverOptions) {
  return RunWith(EngineClient(std::move(clientSettings), std::move(identity)),
                 std::move(serverOptions));
}

class EngineRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "roles ca", .isCA = true});
    leaf_ = testing::MakeCert(
        {.commonName = "inner", .dnsNames = {"inner.test", "public.test"}, .issuer = &ca_});
    auto pair = X509KeyPair(leaf_.cert, leaf_.key);
    ASSERT_TRUE(pair.has_value());
    pair_ = std::make_shared<KeyPair>(std::move(*pair));
  }

  std::shared_ptr<TlsSettings> ClientSettings(std::string name = "inner.test") const {
    auto s = std::make_shared<TlsSettings>();
    s->ServerName = std::move(name);
    s->RootCAs = CertPool::New();
    s->RootCAs->AppendCertsFromPEM(ca_.cert);
    return s;
  }

  ServerOptions Server() const {
    auto s = std::make_shared<TlsSettings>();
    s->Certificates.push_back(pair_);
    s->NextProtos = {"h2", "http/1.1"};
    ServerOptions options;
    options.settings = s;
    return options;
  }

  testing::PemPair ca_, leaf_;
  KeyPairPtr pair_;
};

// A gathered write seals a short header and the payload after it into shared records; the
// server reads the bytes as written.
TEST_F(EngineRolesTest, GatheredWriteFillsRecordsAcrossParts) {
  const std::string head(10, 'h');
  std::string payload(40000, 'p');
  for (size_t i = 0; i < payload.size(); i += 101) payload[i] = static_cast<char>(i);
  auto wire = std::make_shared<std::string>();
  auto received = std::make_shared<std::string>();
  Result<size_t> sent = Fail("not sent");
  testing::RunTask([&]() -> Task<bool> {
    auto pair = co_await Connected();
    auto server = ServerConn::New(std::move(pair.server), Server());
    auto client = ClientConn::New(std::make_unique<testing::WriteTap>(std::move(pair.client), wire),
                                  ClientConfig{.settings = ClientSettings()});
    if (!server || !client) co_return false;
    auto serverConn = std::shared_ptr<ServerConn>(std::move(*server));
    auto done = std::make_shared<bool>(false);
    const size_t want = head.size() + payload.size();
    auto executor = co_await asio::this_coro::executor;
    auto serve = [serverConn, received, done, want]() -> Task<void> {
      if (co_await serverConn->Handshake()) {
        std::vector<uint8_t> buffer(8192);
        while (received->size() < want) {
          auto n = co_await serverConn->Read(buffer);
          if (!n) break;
          received->append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
      }
      *done = true;
    };
    Spawn(executor, std::move(serve));
    if (co_await (*client)->Handshake()) {
      const std::span<const uint8_t> parts[] = {Bytes(head), Bytes(payload)};
      sent = co_await (*client)->WriteV(parts);
    }
    while (!*done) (void)co_await SleepFor(std::chrono::milliseconds(1));
    (void)(*client)->Close();
    co_return true;
  }());
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(*sent, head.size() + payload.size());
  EXPECT_TRUE(*received == head + payload);
  // 16384-byte records (plus the content type and the tag), the header inside the first.
  std::vector<size_t> data;
  for (size_t len : testing::TlsRecordLengths(*wire)) {
    if (len > 1000) data.push_back(len - 17);
  }
  EXPECT_EQ(data, (std::vector<size_t>{16384, 16384, 7242}));
}

TEST_F(EngineRolesTest, HybridGroupAndCompressedCertificates) {
  struct Case {
    std::string fingerprint;
    uint16_t algorithm;
  };
  for (const Case& c : std::vector<Case>{{"chrome", kCertCompressionBrotli},
                                         {"firefox", kCertCompressionZlib},
                                         {"firefox", kCertCompressionZstd}}) {
    ServerOptions server = Server();
    server.certCompression = {c.algorithm};
    auto out = RunPair(ClientSettings(), GetFingerprint(c.fingerprint).first, server);
    ASSERT_TRUE(out.client.has_value()) << c.fingerprint << ": " << out.client.error().Text();
    ASSERT_TRUE(out.server.has_value()) << out.server.error().Text();
    EXPECT_EQ(out.clientAgreed.selectedGroup, X25519MLKEM768);
    EXPECT_EQ(out.serverAgreed.selectedGroup, X25519MLKEM768);
    EXPECT_EQ(out.clientAgreed.alpn, "h2");
    EXPECT_EQ(out.echoed, "over the engine");
  }
  // Without the hybrid share the server falls back to X25519.
  ServerOptions server = Server();
  server.groups = {X25519};
  auto out = RunPair(ClientSettings(), GetFingerprint("chrome").first, server);
  ASSERT_TRUE(out.client.has_value()) << out.client.error().Text();
  EXPECT_EQ(out.clientAgreed.selectedGroup, X25519);
}

TEST_F(EngineRolesTest, EncryptedClientHelloHidesTheInnerName) {
  testing::EchKeys ech = testing::MakeEchKeys("public.test");
  ech::Config config;
  config.GetEncryptedClientHelloConfigList =
      [list = ech.configList](context::ContextPtr,
                              std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return list;
  };
  for (const char* fingerprint : {"chrome", "firefox", ""}) {
    auto settings = UConfig(*ClientSettings("inner.test"));
    settings->MinVersion = VersionTLS12;
    auto handled =
        testing::RunTask(ech::ClientHandleMimic(context::Background(), &config, *settings));
    ASSERT_TRUE(handled.has_value());
    EXPECT_EQ(settings->MinVersion, VersionTLS13);
    EXPECT_EQ(settings->MaxVersion, 0);

    // The hello that leaves names only the public name.
    auto probe = UClient(deadline::Pipe().first, settings, GetFingerprint(fingerprint).first);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE((*probe)->BuildHandshakeState().has_value());
    auto outer = ParseClientHello((*probe)->HandshakeState()->raw);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->serverName, "public.test");
    std::string raw((*probe)->HandshakeState()->raw.begin(), (*probe)->HandshakeState()->raw.end());
    EXPECT_EQ(raw.find("inner.test"), std::string::npos);
    if (testing::FindProgram("tshark")) {
      testing::TempDir dir;
      std::string pcap = dir.path() + "/outer.pcap";
      testing::WriteHelloPcap(pcap, {(*probe)->HandshakeState()->raw});
      std::string names = testing::RunTshark({"-r", pcap, "-d", "tcp.port==443,tls", "-T", "fields",
                                              "-e", "tls.handshake.extensions_server_name"});
      EXPECT_EQ(names, "public.test\n") << fingerprint;
    }

    ServerOptions server = Server();
    auto serverSettings = std::make_shared<TlsSettings>(*server.settings);
    serverSettings->EncryptedClientHelloKeys = ech.keys;
    server.settings = serverSettings;
    auto out = RunPair(settings, GetFingerprint(fingerprint).first, server);
    ASSERT_TRUE(out.client.has_value()) << fingerprint << ": " << out.client.error().Text();
    EXPECT_TRUE(out.clientAgreed.echAccepted);
    EXPECT_TRUE(out.serverAgreed.echAccepted);
    EXPECT_EQ(out.serverSawName, "inner.test");
    EXPECT_EQ(out.echoed, "over the engine");
  }

  // A server without the keys answers the outer hello: the client fails after checking the
  // certificate for the public name.
  auto settings = UConfig(*ClientSettings("inner.test"));
  settings->EncryptedClientHelloConfigList = ech.configList;
  auto out = RunPair(settings, GetFingerprint("chrome").first, Server());
  ASSERT_FALSE(out.client.has_value());
  EXPECT_NE(out.client.error().Text().find("rejected ECH"), std::string::npos)
      << out.client.error().Text();

  // A key with the same config id that does not open the hello (as a greased extension's
  // random id sometimes matches) is no failure: the server answers the outer hello too.
  testing::EchKeys other = testing::MakeEchKeys("public.test");
  ServerOptions sameId = Server();
  auto sameIdSettings = std::make_shared<TlsSettings>(*sameId.settings);
  sameIdSettings->EncryptedClientHelloKeys = other.keys;
  sameId.settings = sameIdSettings;
  out = RunPair(settings, GetFingerprint("chrome").first, sameId);
  ASSERT_FALSE(out.client.has_value());
  EXPECT_NE(out.client.error().Text().find("rejected ECH"), std::string::npos)
      << out.client.error().Text();
  EXPECT_FALSE(out.serverAgreed.echAccepted);

  // A malformed list gives the parser's text, wrapped in the adapter's text.
  ech::Config broken;
  broken.GetEncryptedClientHelloConfigList = [](context::ContextPtr,
                                                std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail("lookup failed");
  };
  auto s = UConfig(*ClientSettings());
  auto failed = testing::RunTask(ech::ClientHandleMimic(context::Background(), &broken, *s));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "resolve ECH config error: lookup failed");
  s->EncryptedClientHelloConfigList = {0, 5, 1, 2};
  auto probe = UClient(deadline::Pipe().first, s, HelloIdentity{});
  auto built = (*probe)->BuildHandshakeState();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "tls: malformed ECHConfigList");
}

// A server that asks for client certificates judges the chain the client proved, from our
// client and from OpenSSL's; a refusal reaches the client as the alert after its handshake.
// Without the check nothing is asked for.
TEST_F(EngineRolesTest, ClientCertificatesAreAskedForAndJudged) {
  const testing::PemPair clientPem = testing::MakeCert({.commonName = "client"});
  auto clientPair = X509KeyPair(clientPem.cert, clientPem.key);
  ASSERT_TRUE(clientPair.has_value());
  const auto clientDer = testing::CertDer(clientPem.cert);
  auto withCert = ClientSettings();
  withCert->Certificates.push_back(std::make_shared<KeyPair>(std::move(*clientPair)));
  auto openssl = [](std::shared_ptr<const TlsSettings> settings) -> ClientSide {
    return [settings](std::unique_ptr<net::Conn> conn, RoleOutcome& out) -> Task<void> {
      auto context = TlsContext::NewClient(settings);
      auto client = context ? TlsConn::Client(std::move(conn), *context)
                            : Result<std::unique_ptr<TlsConn>>(Fail(context.error()));
      if (!client) {
        out.client = Fail(client.error());
        co_return;
      }
      out.client = co_await (*client)->Handshake();
      if (out.client) co_await EchoOnce(**client, out);
      (void)(*client)->Close();
    };
  };
  struct Case {
    std::string name;
    ClientSide client;
    std::optional<uint8_t> verdict;  // of the check; none: accepted
    bool ask = true;
    std::string readError;  // empty: echoed
  };
  const std::vector<Case> cases = {
      {"engine accepted", EngineClient(withCert, {}), std::nullopt},
      {"openssl accepted", openssl(withCert), std::nullopt},
      {"engine refused", EngineClient(withCert, {}), alert::AccessDenied, true,
       "remote error: tls: access denied"},
      {"openssl refused", openssl(withCert), alert::AccessDenied, true, "access denied"},
      {"engine without one", EngineClient(ClientSettings(), {}), std::nullopt, true,
       "remote error: tls: certificate required"},
      {"not asked", EngineClient(withCert, {}), alert::AccessDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions server = Server();
    auto seen = std::make_shared<std::vector<std::vector<uint8_t>>>();
    if (c.ask) {
      server.checkClientCertificate =
          [seen, verdict = c.verdict](const std::vector<std::vector<uint8_t>>& chain) {
            *seen = chain;
            return verdict;
          };
    }
    auto out = RunWith(c.client, server);
    ASSERT_TRUE(out.client.has_value()) << out.client.error().Text();
    if (c.readError.empty()) {
      EXPECT_TRUE(out.server.has_value()) << out.server.error().Text();
      EXPECT_EQ(out.echoed, "over the engine") << out.readError;
      EXPECT_EQ(out.serverAgreed.peerCertificates.size(), c.ask ? 1u : 0u);
    } else {
      EXPECT_FALSE(out.server.has_value());
      EXPECT_NE(out.readError.find(c.readError), std::string::npos) << out.readError;
    }
    if (c.ask && c.name != "engine without one") {
      ASSERT_EQ(seen->size(), 1u);
      EXPECT_EQ(seen->front(), clientDer);
    } else {
      EXPECT_TRUE(seen->empty());
    }
  }
}

}  // namespace
}  // namespace tessik::tls::engine::engine_roles_test
