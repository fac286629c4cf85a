// The Shadowsocks adapter against shadowsocks-libev's ss-server (every method both implement),
// with obfs-server and ss-v2ray-plugin in front for the plug-ins; traffic enters through the
// tunnel's SOCKS5 test front, datagrams through its UDP forwarder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/parser.h"
#include "component/ca/ca.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

const char* const kCommonMethods[] = {"aes-128-gcm",
                                      "aes-192-gcm",
                                      "aes-256-gcm",
                                      "chacha20-ietf-poly1305",
                                      "xchacha20-ietf-poly1305",
                                      "rc4-md5",
                                      "aes-128-cfb",
                                      "aes-192-cfb",
                                      "aes-256-cfb",
                                      "aes-128-ctr",
                                      "aes-192-ctr",
                                      "aes-256-ctr",
                                      "chacha20",
                                      "chacha20-ietf"};

nlohmann::ordered_json Ss(uint16_t port, const std::string& cipher,
                          const std::string& password = "ss secret") {
  return {{"type", "ss"}, {"name", "ss"},     {"server", "127.0.0.1"},
          {"port", port}, {"cipher", cipher}, {"password", password},
          {"udp", true}};
}

Result<std::shared_ptr<adapter::Proxy>> Parse(const nlohmann::ordered_json& map) {
  return adapter::ParseProxy(map);
}

const ShadowSocks& Unwrapped(const std::shared_ptr<adapter::Proxy>& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy->Adapter());
  return dynamic_cast<const ShadowSocks&>(*wrapper->Wrapped());
}

TEST(ShadowSocksTest, ConstructionErrorsAndForms) {
  struct Case {
    nlohmann::ordered_json map;
    std::string error;  // "" builds
  } cases[] = {
      {Ss(8388, "AES-128-GCM"),
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {Ss(8388, "2022-blake3-aes-256-gcm", "AAAAAAAAAAAAAAAAAAAAAA=="),
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-256-gcm "
       "initialize error: decode psk: key 1: 16 bytes, want 32"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "restls";
         m["plugin-opts"] = {{"host", "h.test"}, {"password", "p"}, {"version-hint", "TLS13"}};
         return m;
       }(),
       "ss 127.0.0.1:1 initialize restls-plugin error: restls is not supported"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "restls";
         m["plugin-opts"] = {{"host", "h.test"}, {"password", "p"}, {"version-hint", "tls14"}};
         return m;
       }(),
       "ss 127.0.0.1:1 initialize restls-plugin error: invalid version hint: should be either "
       "tls12 or tls13"},
      {{{"type", "ss"},
        {"name", "s"},
        {"server", "2001:db8::1"},
        {"port", 8388},
        {"cipher", "nope"},
        {"password", "x"}},
       "ss [2001:db8::1]:8388 cipher: nope initialize error: unknown method: nope"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "obfs";
         return m;
       }(),
       "ss 127.0.0.1:1 obfs mode error: "},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "obfs";
         m["plugin-opts"] = {{"mode", "quic"}};
         return m;
       }(),
       "ss 127.0.0.1:1 obfs mode error: quic"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "v2ray-plugin";
         m["plugin-opts"] = {{"host", "h.test"}};
         return m;
       }(),
       "ss 127.0.0.1:1 initialize v2ray-plugin error: '' has unset fields: mode"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "gost-plugin";
         m["plugin-opts"] = {{"mode", "grpc"}};
         return m;
       }(),
       "ss 127.0.0.1:1 obfs mode error: grpc"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "shadow-tls";
         m["plugin-opts"] = {{"password", "p"}};
         return m;
       }(),
       "ss 127.0.0.1:1 initialize shadow-tls-plugin error: '' has unset fields: host"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["udp-over-tcp-version"] = 3;
         return m;
       }(),
       "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {[] {
         auto m = Ss(1, "aes-128-gcm");
         m["plugin"] = "something-else";
         m["plugin-opts"] = "not even a table";
         return m;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.map);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.map.dump() << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.map.dump();
      EXPECT_EQ(p.error().Text(), c.error) << c.map.dump();
    }
  }
  EXPECT_EQ(Parse({{"type", "SS"}, {"name", "s"}}).error().Text(), "unsupport proxy type: SS");

  // Defaults: obfs host, mux on, UoT version 0 read as 1; kcptun forces UoT.
  auto obfs = Ss(1, "aes-128-gcm");
  obfs["plugin"] = "obfs";
  obfs["plugin-opts"] = {{"mode", "http"}};
  auto p = Parse(obfs);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Unwrapped(*p).ObfsOption().Host, kDefaultObfsHost);
  EXPECT_EQ(Unwrapped(*p).Option().UDPOverTCPVersion, 1);
  EXPECT_FALSE((*p)->SupportUOT());
  // shadow-tls: version 2 and both ALPN entries by default.
  auto stls = Ss(1, "aes-128-gcm");
  stls["plugin"] = "shadow-tls";
  stls["plugin-opts"] = {{"host", "cloud.test"}};
  p = Parse(stls);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Unwrapped(*p).ShadowTLSOption().Version, 2);
  EXPECT_EQ(Unwrapped(*p).ShadowTLSOption().ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  auto kcp = Ss(1, "aes-128-gcm");
  kcp["plugin"] = "kcptun";
  p = Parse(kcp);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->SupportUOT());
}

std::string Pattern(size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class ShadowSocksE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FindProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
  }
  // ss-server on a free port; more arguments after the method's.
  std::unique_ptr<testing::PeerProcess> StartServer(const std::string& method, uint16_t& port,
                                                    std::vector<std::string> extra = {}) {
    port = testing::FreeLoopbackPort();
    std::vector<std::string> argv = {*testing::FindProgram("ss-server"),
                                     "-s",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-k",
                                     "ss secret",
                                     "-m",
                                     method,
                                     "-u",
                                     "-t",
                                     "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = testing::PeerProcess::Start(argv, dir_.path() + "/" + method + ".log");
    if (!process) return nullptr;
    if (!(*process)->WaitForPortLine("listening at 127.0.0.1:")) return nullptr;
    return std::move(*process);
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
};

// Every method: 10 MiB byte-identical and a DNS answer over UDP.
TEST_F(ShadowSocksE2ETest, EveryCommonMethod) {
  auto dig = testing::FindProgram("dig");
  if (!dig) GTEST_SKIP() << "dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/web.test/10.1.2.3"}, why);
  if (!dns) GTEST_SKIP() << why;
  const std::string body = Pattern(10 << 20);
  origin_->Write("big.bin", body);
  // Every query leaves from one client port, as the system may hand any of them out again: each
  // method's query must go through its own route, not a flow an earlier route left behind.
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  for (const char* method : kCommonMethods) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = StartServer(method, port);
    ASSERT_TRUE(server);
    auto proxy = Parse(Ss(port, method));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    AdapterRoute route(*proxy);
    auto ran = route.Curl({origin_->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << server->Log();
    EXPECT_TRUE(ran.out == body);
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                       "-b", client, "+short", "+tries=3", "+time=2", "web.test"},
                                      "", 30s);
    EXPECT_EQ(answer.out, "10.1.2.3\n") << server->Log();
  }
}

// A wrong password: ss-server never forwards the request; the origin sees nothing.
TEST_F(ShadowSocksE2ETest, WrongPasswordNeverReachesTheOrigin) {
  uint16_t port = 0;
  auto server = StartServer("aes-256-gcm", port);
  ASSERT_TRUE(server);
  auto proxy = Parse(Ss(port, "aes-256-gcm", "not the secret"));
  ASSERT_TRUE(proxy);
  AdapterRoute route(*proxy);
  // The server holds a connection it cannot read open without answering, so curl ends on its
  // own time limit; a request that got through would reach the origin within milliseconds.
  auto ran = route.Curl({"--max-time", "4", origin_->Url("/index.html")}, 60s);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_TRUE(origin_->Requests().empty());
}

// simple-obfs in HTTP and TLS mode, and v2ray-plugin (multiplexed) in front of ss-server.
TEST_F(ShadowSocksE2ETest, Plugins) {
  struct Case {
    std::string plugin, serverPlugin, serverOpts;
    nlohmann::ordered_json opts;
  } cases[] = {
      {"obfs", "obfs-server", "obfs=http", {{"mode", "http"}, {"host", "bing.test"}}},
      {"obfs", "obfs-server", "obfs=tls", {{"mode", "tls"}}},
      {"v2ray-plugin", "ss-v2ray-plugin", "server", {{"mode", "websocket"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverOpts);
    auto plugin = testing::FindProgram(c.serverPlugin);
    if (!plugin) GTEST_SKIP() << c.serverPlugin << " missing";
    uint16_t port = 0;
    auto server = StartServer("chacha20-ietf-poly1305", port,
                              {"--plugin", *plugin, "--plugin-opts", c.serverOpts});
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitAccepting(port));
    auto map = Ss(port, "chacha20-ietf-poly1305");
    map["plugin"] = c.plugin;
    map["plugin-opts"] = c.opts;
    auto proxy = Parse(map);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    AdapterRoute route(*proxy);
    auto ran = route.Curl({origin_->Url("/index.html")});
    ASSERT_TRUE(ExitedWith(ran, 0)) << server->Log();
    EXPECT_EQ(ran.out, "hello\n");
  }
}

}  // namespace
}  // namespace tessik::outbound
