// ShadowTLS version 3, our client against our service with `openssl s_server` as the real
// handshake server: data both ways, a wrong password never reaching the service, a plain TLS
// client relayed to s_server's page; the service's start errors; the session ID mark.

#include "transport/sing-shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/tls/engine/hello.h"
#include "component/tls/mimic.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"

namespace tessik::shadowtls {
namespace {

namespace asio = boost::asio;

TEST(ShadowTLSMark, SessionIdMarkIsHmacSha1OverTheZeroedHello) {
  std::vector<uint8_t> hello = {1, 0, 0, 0x4d, 3, 3};
  hello.insert(hello.end(), 32, 0x11);
  hello.push_back(32);
  hello.insert(hello.end(), 28, 0xaa);
  hello.insert(hello.end(), 4, 0xbb);  // the mark's place: zero while hashed
  for (uint8_t i = 0; i < 10; ++i) hello.push_back(i);
  EXPECT_EQ(SessionIdMark("pw", hello), (std::array<uint8_t, 4>{0x24, 0x92, 0xf3, 0xf7}));
}

TEST(ShadowTLSService, StartErrors) {
  // Only the fields a case names differ from the defaults.
  auto config = [](int version, std::vector<ServiceUser> users, HandshakeServer handshake,
                   WildcardSNI wildcard = WildcardSNI::Off) {
    ServiceConfig c;
    c.Version = version;
    c.Users = std::move(users);
    c.Handshake = std::move(handshake);
    c.Wildcard = wildcard;
    return c;
  };
  const std::vector<ServiceUser> user = {{"u", "p"}};
  struct Case {
    std::string name;
    ServiceConfig config;
    std::string want;  // empty: starts
  } cases[] = {
      {"no version", config(0, {}, {"a:443", ""}), "unknown protocol version: 0"},
      {"version 4", config(4, {}, {"a:443", ""}), "unknown protocol version: 4"},
      {"v3 without users", config(3, {}, {"a:443", ""}), "missing users"},
      {"v1 without users", config(1, {}, {"a:443", ""}), ""},
      {"v2 without users", config(2, {}, {"a:443", ""}), ""},
      {"v2 without handshake", config(2, {}, {}), "missing default handshake information"},
      {"v3 without handshake", config(3, user, {}), "missing default handshake information"},
      {"v3 handshake without port", config(3, user, {"a", ""}),
       "missing default handshake information"},
      {"v3 wildcard authed", config(3, user, {}, WildcardSNI::Authed), ""},
      {"v3 wildcard all", config(3, user, {}, WildcardSNI::All), ""},
      {"v3", config(3, user, {"a:443", ""}), ""},
  };
  for (auto& c : cases) {
    auto service = Service::New(c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(service) << c.name << ": " << service.error().Text();
    } else {
      ASSERT_FALSE(service) << c.name;
      EXPECT_EQ(service.error().Text(), c.want) << c.name;
    }
  }
}

// The hello that NewShadowTLS sends for `option`, caught by a listener that answers nothing.
tls::engine::ParsedClientHello CaughtHello(const ShadowTLSOption& option) {
  return testing::RunTask([&]() -> Task<tls::engine::ParsedClientHello> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket c(executor);
    co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    auto client = std::make_shared<asio::steady_timer>(executor);
    client->expires_at(asio::steady_timer::time_point::max());
    Spawn(executor, [option, client, conn = net::NewTcpConn(std::move(c))]() mutable -> Task<void> {
      (void)co_await NewShadowTLS(context::Background(), std::move(conn), option);
      client->cancel();
    });
    auto server = net::NewTcpConn(std::move(s));
    std::vector<uint8_t> header(5);
    tls::engine::ParsedClientHello hello;
    if (co_await net::ReadFull(*server, header)) {
      std::vector<uint8_t> body(size_t{header[3]} << 8 | header[4]);
      if (co_await net::ReadFull(*server, body)) {
        if (auto parsed = tls::engine::ParseClientHello(body)) hello = std::move(*parsed);
      }
    }
    (void)server->Close();
    boost::system::error_code ec;
    co_await client->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return hello;
  }());
}

TEST(ShadowTLSHello, EachVersionShapesTheCamouflageHello) {
  constexpr uint16_t kMlkem = 0x11EC;
  auto has = [](const std::vector<uint16_t>& list, uint16_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  auto option = [](int version, std::string fingerprint, std::vector<std::string> alpn) {
    ShadowTLSOption o;
    o.Password = "secret";
    o.Host = "host";
    o.ClientFingerprint = std::move(fingerprint);
    o.SkipCertVerify = true;
    o.Version = version;
    o.ALPN = std::move(alpn);
    return o;
  };
  const std::vector<std::string> both = {"h2", "http/1.1"};

  // Version 1 caps TLS at 1.2 and takes no fingerprint.
  auto v1 = CaughtHello(option(1, "chrome", both));
  ASSERT_FALSE(v1.raw.empty());
  EXPECT_FALSE(has(v1.supportedVersions, 0x0304));
  EXPECT_FALSE(has(v1.supportedGroups, kMlkem));

  // The fingerprint offers the hybrid group; version 2 takes it out of both lists.
  auto v3 = CaughtHello(option(3, "chrome", both));
  ASSERT_TRUE(has(v3.supportedGroups, kMlkem));
  auto v2 = CaughtHello(option(2, "chrome", both));
  ASSERT_FALSE(v2.raw.empty());
  EXPECT_TRUE(has(v2.supportedVersions, 0x0304));
  EXPECT_FALSE(has(v2.supportedGroups, kMlkem));
  for (const auto& share : v2.keyShares) EXPECT_NE(share.group, kMlkem);
  EXPECT_EQ(v2.alpn, both);
  EXPECT_EQ(v2.serverName, "host");

  // ALPN exactly "http/1.1" stays the only entry, through version 2's rebuild too.
  auto ws = CaughtHello(option(2, "chrome", {"http/1.1"}));
  EXPECT_EQ(ws.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(has(ws.supportedGroups, kMlkem));
}

class ShadowTLSPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::OpensslServer::Available()) GTEST_SKIP() << "no openssl";
    auto pair = testing::MakeCert({.commonName = "host", .dnsNames = {"host"}});
    std::string cert = dir_.Write("cert.pem", pair.cert);
    std::string key = dir_.Write("key.pem", pair.key);
    auto server =
        testing::OpensslServer::Start({"-www", "-tls1_3", "-cert", cert, "-key", key}, dir_.path());
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto server12 =
        testing::OpensslServer::Start({"-www", "-tls1_2", "-cert", cert, "-key", key}, dir_.path());
    ASSERT_TRUE(server12) << server12.error().Text();
    server12_ = std::move(*server12);
  }

  // Runs `client` against the service over a loopback pair; gives the client's outcome and
  // what the service made of the connection ("data", "relayed" or its error).
  struct Outcome {
    Status client;
    std::string service;
  };
  using ClientFn = std::function<Task<Status>(std::unique_ptr<net::Conn>)>;
  Outcome Run(const std::string& servicePassword, ClientFn client, size_t echoBytes = 0,
              int version = 3, bool tls12 = false) {
    return testing::RunTask([&]() -> Task<Outcome> {
      auto executor = co_await asio::this_coro::executor;
      const uint16_t port = tls12 ? server12_->port() : server_->port();
      ServiceConfig config;
      config.Version = version;
      config.Password = servicePassword;
      config.Users = {{"u", servicePassword}};
      config.Handshake = {"127.0.0.1:" + std::to_string(port), ""};
      config.Dial = [executor, port](const HandshakeServer&) -> Result<std::unique_ptr<net::Conn>> {
        asio::ip::tcp::socket s(executor);
        boost::system::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) return Fail(ec.message());
        return std::unique_ptr<net::Conn>(net::NewTcpConn(std::move(s)));
      };
      auto service = Service::New(config);
      EXPECT_TRUE(service);
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket c(executor);
      co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      auto served = std::make_shared<std::string>("running");
      auto done = std::make_shared<asio::steady_timer>(executor);
      done->expires_at(asio::steady_timer::time_point::max());
      Spawn(executor,
            [svc = *service, served, done, echoBytes,
             conn = net::NewTcpConn(std::move(s))]() mutable -> Task<void> {
              auto data = co_await svc->Accept(std::move(conn));
              if (!data) {
                *served = data.error().Text();
              } else if (!*data) {
                *served = "relayed";
              } else {
                *served = "data";
                std::vector<uint8_t> buffer(echoBytes);
                if (auto st = co_await net::ReadFull(**data, buffer); !st) {
                  *served = st.error().Text();
                } else if (auto n = co_await (*data)->Write(buffer); !n) {
                  *served = n.error().Text();
                }
                (void)(*data)->Close();
              }
              done->cancel();
            });
      Status result = co_await client(net::NewTcpConn(std::move(c)));
      boost::system::error_code ec;
      if (*served == "running") {
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return Outcome{result, *served};
    }());
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::OpensslServer> server_;
  std::unique_ptr<testing::OpensslServer> server12_;
};

ShadowTLSOption ClientOption(std::string password, std::string fingerprint, int version = 3) {
  ShadowTLSOption option;
  option.Password = std::move(password);
  option.Host = "host";
  option.ClientFingerprint = std::move(fingerprint);
  option.SkipCertVerify = true;
  option.Version = version;
  option.ALPN = {"h2", "http/1.1"};
  return option;
}

TEST_F(ShadowTLSPeers, DataBothWaysBehindTheRealHandshake) {
  constexpr size_t kBytes = 3 << 20;
  struct Case {
    int version;
    bool tls12;  // the real server speaks TLS 1.2 only
    std::string fingerprint;
  } cases[] = {
      {3, false, "chrome"}, {3, false, "none"},  {2, false, "chrome"}, {2, false, "none"},
      {2, true, "chrome"},  {1, true, "chrome"}, {1, true, "none"},
  };
  for (const auto& c : cases) {
    const std::string fingerprint = c.fingerprint;
    const std::string name =
        "v" + std::to_string(c.version) + (c.tls12 ? " tls1.2 " : " tls1.3 ") + fingerprint;
    auto outcome = Run(
        "secret",
        [&](std::unique_ptr<net::Conn> raw) -> Task<Status> {
          auto conn = co_await NewShadowTLS(context::Background(), std::move(raw),
                                            ClientOption("secret", fingerprint, c.version));
          if (!conn) co_return Fail(conn.error());
          std::vector<uint8_t> sent(kBytes);
          for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 977);
          if (auto n = co_await (*conn)->Write(sent); !n) co_return Fail(n.error());
          std::vector<uint8_t> back(kBytes);
          if (auto st = co_await net::ReadFull(**conn, back); !st) co_return st;
          if (back != sent) co_return Fail("echo differs");
          (void)(*conn)->Close();
          co_return Status{};
        },
        kBytes, c.version, c.tls12);
    EXPECT_TRUE(outcome.client) << name << ": " << outcome.client.error().Text();
    EXPECT_EQ(outcome.service, "data") << name;
  }
}

TEST_F(ShadowTLSPeers, AWrongPasswordTalksOnlyToTheRealServer) {
  auto outcome = Run("secret", [](std::unique_ptr<net::Conn> raw) -> Task<Status> {
    auto conn = co_await NewShadowTLS(context::Background(), std::move(raw),
                                      ClientOption("wrong", "chrome"));
    if (conn) co_return Status{};
    co_return Fail(conn.error());
  });
  ASSERT_FALSE(outcome.client);
  EXPECT_EQ(outcome.client.error().Text(),
            "shadow-tls: traffic hijacked or TLS 1.3 is not supported");
  EXPECT_EQ(outcome.service, "relayed");
}

TEST_F(ShadowTLSPeers, APlainTlsClientGetsTheRealServersPage) {
  // Version 2 holds back the real server's session tickets until the client's second record:
  // the page still arrives.
  for (int version : {2, 3}) {
    std::string page;
    auto outcome = Run(
        "secret",
        [&](std::unique_ptr<net::Conn> raw) -> Task<Status> {
          auto settings = std::make_shared<tls::MimicTlsSettings>();
          settings->ServerName = "host";
          settings->InsecureSkipVerify = true;
          auto conn = tls::Client(std::move(raw), settings);
          if (!conn) co_return Fail(conn.error());
          if (auto st = co_await (*conn)->Handshake(); !st) co_return st;
          std::string request = "GET / HTTP/1.0\r\n\r\n";
          if (auto n = co_await (*conn)->Write(
                  std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
              !n) {
            co_return Fail(n.error());
          }
          std::vector<uint8_t> buffer(4096);
          for (;;) {
            auto n = co_await (*conn)->Read(buffer);
            if (!n) break;
            page.append(reinterpret_cast<const char*>(buffer.data()), *n);
          }
          (void)(*conn)->Close();
          co_return Status{};
        },
        0, version);
    EXPECT_TRUE(outcome.client) << version << ": " << outcome.client.error().Text();
    EXPECT_NE(page.find("s_server"), std::string::npos) << version << ": " << page.substr(0, 200);
    EXPECT_EQ(outcome.service, "relayed") << version;
  }
}

TEST_F(ShadowTLSPeers, Version2WithAWrongPasswordNeverReachesTheData) {
  auto outcome = Run(
      "secret",
      [](std::unique_ptr<net::Conn> raw) -> Task<Status> {
        auto conn = co_await NewShadowTLS(context::Background(), std::move(raw),
                                          ClientOption("wrong", "chrome", 2));
        if (!conn) co_return Fail(conn.error());
        std::string hello = "hello";
        if (auto n = co_await (*conn)->Write(
                std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
            !n) {
          co_return Fail(n.error());
        }
        // Version 2 cannot tell the real server's records from data: what comes back is
        // that server's, and the connection ends.
        std::vector<uint8_t> buffer(4096);
        for (;;) {
          if (auto n = co_await (*conn)->Read(buffer); !n) break;
        }
        (void)(*conn)->Close();
        co_return Status{};
      },
      0, 2);
  EXPECT_TRUE(outcome.client) << outcome.client.error().Text();
  EXPECT_EQ(outcome.service, "relayed");
}

}  // namespace
}  // namespace tessik::shadowtls
