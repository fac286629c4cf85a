// ShadowTLS in front of the primary Shadowsocks server, with `openssl s_server -www` as the
// real handshake server: curl through our adapter's "shadow-tls" plug-in carries 10 MiB,
// `openssl s_client` to our port gets s_server's certificate and page, and the start errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "adapter/inbound/addition.h"
#include "listener/shadowsocks/server.h"
#include "testing/adapter_route.h"
#include "testing/engine_tunnel.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::listener::shadowtls_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

config::ShadowsocksServer ServerConfig(uint16_t port, const std::string& method,
                                       const std::string& password) {
  config::ShadowsocksServer config;
  config.Enable = true;
  config.Listen = "127.0.0.1:" + std::to_string(port);
  config.Cipher = method;
  config.Password = password;
  config.Udp = true;
  return config;
}

TEST(ShadowTLSServerStart, ErrorsOfTheShadowTLSSection) {
  struct Case {
    std::string name;
    std::function<void(config::ShadowTLS&)> edit;
    std::string want;
  } cases[] = {
      {"no version", [](config::ShadowTLS&) {}, "unknown protocol version: 0"},
      {"version 5", [](config::ShadowTLS& t) { t.Version = 5; }, "unknown protocol version: 5"},
      {"version 3 without users", [](config::ShadowTLS& t) { t.Version = 3; }, "missing users"},
      {"version 3, empty user list",
       [](config::ShadowTLS& t) {
         t.Version = 3;
         t.Users.emplace();
       },
       "missing users"},
      {"version 3 without dest",
       [](config::ShadowTLS& t) {
         t.Version = 3;
         t.Users = std::vector<config::ShadowTLSUser>{{"u", "p"}};
         t.Handshake.Dest = "";
       },
       "missing default handshake information"},
      {"version 3, dest without port",
       [](config::ShadowTLS& t) {
         t.Version = 3;
         t.Users = std::vector<config::ShadowTLSUser>{{"u", "p"}};
         t.Handshake.Dest = "example.com";
       },
       "missing default handshake information"},
      {"version 3, no dest but wildcard authed",
       [](config::ShadowTLS& t) {
         t.Version = 3;
         t.Users = std::vector<config::ShadowTLSUser>{{"u", "p"}};
         t.Handshake.Dest = "";
         t.WildcardSNI = "authed";
       },
       ""},
      {"version 3, no dest but wildcard all",
       [](config::ShadowTLS& t) {
         t.Version = 3;
         t.Users = std::vector<config::ShadowTLSUser>{{"u", "p"}};
         t.Handshake.Dest = "";
         t.WildcardSNI = "all";
       },
       ""},
      // Versions 1 and 2 take no users.
      {"version 1", [](config::ShadowTLS& t) { t.Version = 1; }, ""},
      {"version 2", [](config::ShadowTLS& t) { t.Version = 2; }, ""},
      {"version 2 without dest",
       [](config::ShadowTLS& t) {
         t.Version = 2;
         t.Handshake.Dest = "";
       },
       "missing default handshake information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ServerConfig(testing::FreeLoopbackPort(), "aes-128-gcm", "p");
    config.ShadowTLS.Enable = true;
    config.ShadowTLS.Handshake.Dest = "127.0.0.1:1";
    c.edit(config.ShadowTLS);
    auto server = sing_shadowsocks::New(config, testing::DefaultTunnel(), {});
    if (c.want.empty()) {
      ASSERT_TRUE(server) << server.error().Text();
      (void)(*server)->Close();
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().Text(), c.want);
    }
  }
  // The classic server's methods ignore the section.
  auto config = ServerConfig(testing::FreeLoopbackPort(), "aes-128-cfb", "p");
  config.ShadowTLS.Enable = true;
  auto classic = sing_shadowsocks::New(config, testing::DefaultTunnel(), {});
  ASSERT_TRUE(classic) << classic.error().Text();
  (void)(*classic)->Close();
}

class ShadowTLSServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::OpensslServer::Available() || !testing::FindProgram("curl")) {
      GTEST_SKIP() << "openssl or curl missing";
    }
    auto pair = testing::MakeCert({.commonName = "host", .dnsNames = {"host"}});
    auto server = testing::OpensslServer::Start(
        {"-www", "-tls1_3", "-cert", dir_.Write("cert.pem", pair.cert), "-key",
         dir_.Write("key.pem", pair.key)},
        dir_.path());
    ASSERT_TRUE(server) << server.error().Text();
    handshake_ = std::move(*server);
    auto server12 = testing::OpensslServer::Start(
        {"-www", "-tls1_2", "-cert", dir_.path() + "/cert.pem", "-key", dir_.path() + "/key.pem"},
        dir_.path());
    ASSERT_TRUE(server12) << server12.error().Text();
    handshake12_ = std::move(*server12);
  }

  // Version 1 needs a TLS 1.2 handshake server; the others get TLS 1.3.
  Result<std::unique_ptr<constant::MultiAddrListener>> Start(const std::string& method,
                                                             const std::string& key,
                                                             int version = 3) {
    port_ = testing::FreeLoopbackPort();
    auto config = ServerConfig(port_, method, key);
    config.ShadowTLS.Enable = true;
    config.ShadowTLS.Version = version;
    config.ShadowTLS.Password = "shadow secret";
    config.ShadowTLS.Users = std::vector<config::ShadowTLSUser>{{"u", "shadow secret"}};
    const uint16_t handshakePort = version == 1 ? handshake12_->port() : handshake_->port();
    config.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string(handshakePort);
    config.ShadowTLS.Handshake.Proxy = "DIRECT";
    return sing_shadowsocks::New(config, testing::DefaultTunnel(),
                                 {tessik::inbound::WithInName("shadowtls-test"),
                                  tessik::inbound::WithSpecialProxy("DIRECT")});
  }

  // `version` 0 leaves the adapter's default.
  nlohmann::ordered_json Proxy(const std::string& method, const std::string& key,
                               const std::string& password, int version = 3) const {
    nlohmann::ordered_json proxy = {
        {"type", "ss"},
        {"name", "ss-stls"},
        {"server", "127.0.0.1"},
        {"port", port_},
        {"cipher", method},
        {"password", key},
        {"client-fingerprint", "chrome"},
        {"plugin", "shadow-tls"},
        {"plugin-opts", {{"host", "host"}, {"password", password}, {"skip-cert-verify", true}}}};
    if (version != 0) proxy["plugin-opts"]["version"] = version;
    return proxy;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::OpensslServer> handshake_;
  std::unique_ptr<testing::OpensslServer> handshake12_;
  uint16_t port_ = 0;
};

TEST_F(ShadowTLSServerE2E, CurlCarriesTenMiBBehindEachVersion) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  std::mt19937 rng(5);
  std::string body(10 << 20, '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  (*origin)->Write("big.bin", body);
  struct Case {
    std::string method;
    std::string key;
    int serverVersion;
    int clientVersion;  // 0: the adapter's default
  } cases[] = {{"aes-128-gcm", "table password", 3, 3},
               {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", 3, 3},
               {"aes-128-gcm", "table password", 1, 1},
               {"aes-128-gcm", "table password", 2, 2},
               {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " version " + std::to_string(c.clientVersion));
    auto server = Start(c.method, c.key, c.serverVersion);
    ASSERT_TRUE(server) << server.error().Text();
    testing::AdapterRoute route(testing::MustParse(
        utils::Value::parse(Proxy(c.method, c.key, "shadow secret", c.clientVersion).dump())));
    auto ran = route.Curl({(*origin)->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.status;
    EXPECT_TRUE(ran.out == body) << ran.out.size();
    (void)(*server)->Close();
  }
}

TEST_F(ShadowTLSServerE2E, OpensslClientGetsTheRealServersCertificateAndPage) {
  auto server = Start("aes-128-gcm", "p");
  ASSERT_TRUE(server) << server.error().Text();
  // The route brings up the tunnel's proxies, "DIRECT" among them, that reach s_server.
  testing::AdapterRoute route(
      testing::MustParse(utils::Value::parse(Proxy("aes-128-gcm", "p", "x").dump())));
  auto openssl = testing::FindProgram("openssl");
  ASSERT_TRUE(openssl);
  auto ran =
      testing::RunBounded({*openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                           "-servername", "host", "-ign_eof"},
                          "GET / HTTP/1.0\r\n\r\n", 30s, true);
  EXPECT_NE(ran.out.find("s_server"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("CN = host"), std::string::npos) << ran.out.substr(0, 300);
  (void)(*server)->Close();
}

}  // namespace
}  // namespace tessik::listener::shadowtls_e2e_test
