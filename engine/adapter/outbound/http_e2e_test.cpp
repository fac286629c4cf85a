// The HTTP adapter against real proxies (tinyproxy, squid, stunnel4 in front for TLS) and a
// scripted one that records the request head; traffic enters through the SOCKS5 test front.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "adapter/outbound/http.h"
#include "adapter/parser.h"
#include "component/ca/ca.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/wait.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::outbound::http_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::DialError;
using testing::ExitedWith;
using testing::ListenError;

constant::ProxyPtr Parse(const nlohmann::ordered_json& map) {
  return testing::MustParse(map);
}

class HttpE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
  }
  nlohmann::ordered_json Http(uint16_t port) {
    return {{"type", "http"}, {"name", "web-proxy"}, {"server", "127.0.0.1"}, {"port", port}};
  }
  // tinyproxy with Basic authentication of user "u", password "p".
  std::unique_ptr<testing::PeerProcess> StartTinyproxy(uint16_t& port) {
    auto tinyproxy = testing::FindProgram("tinyproxy");
    if (!tinyproxy) return nullptr;
    port = testing::FreeLoopbackPort();
    std::string conf = dir_.Write(
        "tinyproxy.conf",
        fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                    "LogLevel Info\nBasicAuth u p\n",
                    port));
    auto process =
        testing::PeerProcess::Start({*tinyproxy, "-d", "-c", conf}, dir_.path() + "/tiny.log");
    if (!process || !(*process)->WaitAccepting(port, 30s)) return nullptr;
    return std::move(*process);
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
};

TEST_F(HttpE2ETest, TinyproxyWithBasicAuth) {
  uint16_t port = 0;
  auto tinyproxy = StartTinyproxy(port);
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy missing or not starting";
  auto map = Http(port);
  map["username"] = "u";
  map["password"] = "p";
  AdapterRoute route(Parse(map));
  auto ran = route.Curl({origin_->Url("/index.html")});
  ASSERT_TRUE(ExitedWith(ran, 0)) << tinyproxy->Log();
  EXPECT_EQ(ran.out, "hello\n");

  EXPECT_EQ(DialError(Parse(Http(port)), testing::Destination("127.0.0.1", origin_->port)),
            "HTTP need auth");
  map["password"] = "wrong";
  EXPECT_EQ(DialError(Parse(map), testing::Destination("127.0.0.1", origin_->port)),
            "can not connect remote err code: 401");
}

TEST_F(HttpE2ETest, Squid) {
  auto squid = testing::FindProgram("squid");
  if (!squid) GTEST_SKIP() << "squid missing";
  uint16_t port = testing::FreeLoopbackPort();
  std::string d = dir_.path();
  std::string conf = dir_.Write(
      "squid.conf",
      fmt::format("http_port 127.0.0.1:{0}\npid_filename {1}/squid.pid\n"
                  "cache_log {1}/squid-cache.log\naccess_log none\ncache deny all\n"
                  "coredump_dir {1}\nacl open port {2} 1\nhttp_access deny CONNECT !open\n"
                  "http_access allow all\nshutdown_lifetime 0 seconds\n",
                  port, d, origin_->port));
  auto process = testing::PeerProcess::Start({*squid, "-N", "-f", conf}, d + "/squid.log");
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_TRUE((*process)->WaitAccepting(port, 60s)) << (*process)->Log();

  auto proxy = Parse(Http(port));
  AdapterRoute route(proxy);
  auto ran = route.Curl({origin_->Url("/index.html")});
  ASSERT_TRUE(ExitedWith(ran, 0)) << (*process)->Log();
  EXPECT_EQ(ran.out, "hello\n");

  // A port outside the allowed ones is refused by squid's rules; port 1 is allowed but closed.
  EXPECT_EQ(DialError(proxy, testing::Destination("127.0.0.1", testing::FreeLoopbackPort())),
            "can not connect remote err code: 403");
  EXPECT_EQ(DialError(proxy, testing::Destination("127.0.0.1", 1)), "503 Service Unavailable");
}

// "tls": stunnel4 terminates TLS in front of tinyproxy; its self-signed certificate passes
// only when pinned.
TEST_F(HttpE2ETest, TlsWithPinnedCertificate) {
  uint16_t port = 0;
  auto tinyproxy = StartTinyproxy(port);
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy missing or not starting";
  std::string why;
  auto stunnel = testing::StunnelPeer::Start(port, why);
  if (!stunnel) GTEST_SKIP() << why;
  const std::string pin = ca::CalculateFingerprint(testing::CertDer(stunnel->Cert().cert));
  auto map = Http(stunnel->port());
  map["username"] = "u";
  map["password"] = "p";
  map["tls"] = true;
  map["fingerprint"] = pin;
  AdapterRoute route(Parse(map));
  auto ran = route.Curl({origin_->Url("/index.html")});
  ASSERT_TRUE(ExitedWith(ran, 0));
  EXPECT_EQ(ran.out, "hello\n");

  const std::string prefix = "127.0.0.1:" + std::to_string(stunnel->port()) + " connect error: ";
  std::string wrongPin = pin;
  wrongPin[0] = wrongPin[0] == 'a' ? 'b' : 'a';
  map["fingerprint"] = wrongPin;
  EXPECT_TRUE(
      DialError(Parse(map), testing::Destination("127.0.0.1", origin_->port)).starts_with(prefix));
  map.erase("fingerprint");
  EXPECT_TRUE(
      DialError(Parse(map), testing::Destination("127.0.0.1", origin_->port)).starts_with(prefix));
}

class ScriptedProxy {
 public:
  explicit ScriptedProxy(const testing::TempDir& dir) : log_(dir.path() + "/heads.log") {
    auto python = testing::FindProgram("python3");
    if (!python) return;
    auto process = testing::PeerProcess::Start(
        {*python, TESSIK_ENGINE_DIR "/adapter/outbound/testdata/http_proxy.py", log_},
        dir.path() + "/scripted.log");
    if (!process) return;
    auto port = (*process)->WaitForPortLine("PORT ");
    if (!port) return;
    port_ = *port;
    process_ = std::move(*process);
  }
  bool Up() const { return process_ != nullptr; }
  uint16_t Port() const { return port_; }
  // The head lines of every request so far.
  std::vector<std::vector<std::string>> Heads() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  std::string log_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::PeerProcess> process_;
};

// The request head: request line, "Host", the fixed headers, "headers" replacing only exactly
// equal keys, and the credentials' header only with both user and password.
TEST_F(HttpE2ETest, RequestHeadRules) {
  ScriptedProxy proxy(dir_);
  if (!proxy.Up()) GTEST_SKIP() << "python3 missing";
  auto lastHead = [&] { return proxy.Heads().back(); };
  auto has = [](const std::vector<std::string>& head, const std::string& line) {
    return std::count(head.begin(), head.end(), line);
  };

  auto map = Http(proxy.Port());
  map["username"] = "u";
  map["headers"] = {{"User-Agent", "mine/2"}, {"X-Extra", "1"}};
  EXPECT_EQ(DialError(Parse(map), testing::Destination("host.test", 443)), "");
  auto head = lastHead();
  EXPECT_EQ(head[0], "CONNECT host.test:443 HTTP/1.1");
  EXPECT_EQ(has(head, "Host: host.test:443"), 1);
  EXPECT_EQ(has(head, "User-Agent: mine/2"), 1);
  EXPECT_EQ(has(head, "User-Agent: " + std::string(kHttpUserAgent)), 0);
  EXPECT_EQ(has(head, "Proxy-Connection: Keep-Alive"), 1);
  EXPECT_EQ(has(head, "X-Extra: 1"), 1);
  for (const auto& line : head) EXPECT_FALSE(line.starts_with("Proxy-Authorization")) << line;

  map["password"] = "p";
  map["headers"] = {{"user-agent", "lower/1"}, {"Proxy-Authorization", "Basic bm9wZQ=="}};
  EXPECT_EQ(DialError(Parse(map), testing::Destination("2001:db8::1", 80)), "");
  head = lastHead();
  EXPECT_EQ(head[0], "CONNECT [2001:db8::1]:80 HTTP/1.1");
  EXPECT_EQ(has(head, "Host: [2001:db8::1]:80"), 1);
  EXPECT_EQ(has(head, "user-agent: lower/1"), 1);
  EXPECT_EQ(has(head, "User-Agent: " + std::string(kHttpUserAgent)), 1);
  EXPECT_EQ(has(head, "Proxy-Authorization: Basic dTpw"), 1);
  EXPECT_EQ(has(head, "Proxy-Authorization: Basic bm9wZQ=="), 0);
  EXPECT_EQ(head.size(), 6u);
}

TEST_F(HttpE2ETest, ReplyStatuses) {
  ScriptedProxy proxy(dir_);
  if (!proxy.Up()) GTEST_SKIP() << "python3 missing";
  auto adapter = Parse(Http(proxy.Port()));
  EXPECT_EQ(DialError(adapter, testing::Destination("r405.test", 80)),
            "CONNECT method not allowed by proxy");
  EXPECT_EQ(DialError(adapter, testing::Destination("r204.test", 80)),
            "can not connect remote err code: 204");
  EXPECT_EQ(DialError(adapter, testing::Destination("r502.test", 80)), "502 Bad Gateway");
  const uint16_t closed = testing::FreeLoopbackPort();
  EXPECT_TRUE(DialError(Parse(Http(closed)), testing::Destination("a.test", 80))
                  .starts_with("127.0.0.1:" + std::to_string(closed) + " connect error: "));
  auto listen = BlockOn(
      Workers::Default().Next(),
      adapter->ListenPacketContext(context::Background(), testing::Destination("a.test", 53)));
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().Text(), "no support");
}

// Bytes the proxy sends right behind its 200 head reach the client first.
TEST_F(HttpE2ETest, BytesBehindTheHeadReachTheClient) {
  ScriptedProxy proxy(dir_);
  if (!proxy.Up()) GTEST_SKIP() << "python3 missing";
  AdapterRoute route(Parse(Http(proxy.Port())));
  auto ran = route.Curl({"http://early.test/"});
  ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_EQ(ran.out, "early bytes\n");

  auto relayed = route.Curl({origin_->Url("/index.html")});
  ASSERT_TRUE(ExitedWith(relayed, 0));
  EXPECT_EQ(relayed.out, "hello\n");
}

// A proxy dropped from the tunnel's table mid-download is closed once the download ends, not
// before; the listing shows the connection's chain and provider chain meanwhile.
TEST_F(HttpE2ETest, DroppedProxyClosesAfterItsLastConnection) {
  ScriptedProxy scripted(dir_);
  if (!scripted.Up()) GTEST_SKIP() << "python3 missing";
  origin_->Write("paced.bin", std::string(4 << 20, 'x'));
  testing::LogCapture logs;
  auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  auto proxy = adapter::ParseProxy(Http(scripted.Port()), {adapter::WithProviderName("sub1")});
  ASSERT_TRUE(proxy);
  auto route = std::make_unique<AdapterRoute>(std::move(*proxy));
  std::atomic<bool> finished{false};
  testing::Ran ran;
  // Joined however the test ends: a failed check below must not leave it running.
  std::jthread client([&] {
    ran = route->Curl({origin_->Url("/paced.bin")}, 120s);
    finished = true;
  });
  std::shared_ptr<statistic::TrackerInfo> listed;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& c : statistic::DefaultManager().GetSnapshot().Connections) {
          if (c->Metadata->DstPort == origin_->port) listed = c;
        }
        return listed != nullptr;
      },
      30s));
  EXPECT_EQ(listed->Chain, (constant::Chain{"web-proxy"}));
  EXPECT_EQ(listed->ProviderChain, (constant::Chain{"sub1"}));

  // A reload without the proxy: the table lets go, the download goes on.
  tunnel::UpdateProxies(testing::BuiltInProxies(), {});
  const std::string line = "Closing outdated proxy [web-proxy]";
  EXPECT_FALSE(logs.Contains(line));
  EXPECT_FALSE(finished.load());
  client.join();
  ASSERT_TRUE(ExitedWith(ran, 0));
  EXPECT_EQ(ran.out.size(), size_t{4} << 20);
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Contains(line); }));
  EXPECT_EQ(logs.Count(line), 1);
  route.reset();
  log::SetLevel(level);
}

}  // namespace
}  // namespace tessik::outbound::http_e2e_test
