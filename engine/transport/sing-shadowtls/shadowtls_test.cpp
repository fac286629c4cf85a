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
  }

  // Runs `client` against the service over a loopback pair; gives the client's outcome and
  // what the service made of the connection ("data", "relayed" or its error).
  struct Outcome {
    Status client;
    std::string service;
  };
  using ClientFn = std::function<Task<Status>(std::unique_ptr<net::Conn>)>;
  Outcome Run(const std::string& servicePassword, ClientFn client, size_t echoBytes = 0) {
    return testing::RunTask([&]() -> Task<Outcome> {
      auto executor = co_await asio::this_coro::executor;
      const uint16_t port = server_->port();
      ServiceConfig config;
      config.Version = 3;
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
};

ShadowTLSOption ClientOption(std::string password, std::string fingerprint) {
  ShadowTLSOption option;
  option.Password = std::move(password);
  option.Host = "host";
  option.ClientFingerprint = std::move(fingerprint);
  option.SkipCertVerify = true;
  option.Version = 3;
  option.ALPN = {"h2", "http/1.1"};
  return option;
}

TEST_F(ShadowTLSPeers, DataBothWaysBehindTheRealHandshake) {
  constexpr size_t kBytes = 3 << 20;
  for (std::string fingerprint : {"chrome", "none"}) {
    auto outcome = Run(
        "secret",
        [&](std::unique_ptr<net::Conn> raw) -> Task<Status> {
          auto conn = co_await NewShadowTLS(context::Background(), std::move(raw),
                                            ClientOption("secret", fingerprint));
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
        kBytes);
    EXPECT_TRUE(outcome.client) << fingerprint << ": " << outcome.client.error().Text();
    EXPECT_EQ(outcome.service, "data") << fingerprint;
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
  std::string page;
  auto outcome = Run("secret", [&](std::unique_ptr<net::Conn> raw) -> Task<Status> {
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
  });
  EXPECT_TRUE(outcome.client) << outcome.client.error().Text();
  EXPECT_NE(page.find("s_server"), std::string::npos) << page.substr(0, 200);
  EXPECT_EQ(outcome.service, "relayed");
}

}  // namespace
}  // namespace tessik::shadowtls
