// The inbound listeners end to end: real clients (curl, dig, v2ray) and proxies chained in front
// (tinyproxy, squid) reach real servers (nginx, dnsmasq, websocketd) on loopback through our
// ports and the engine's tunnel.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "adapter/inbound/access.h"
#include "component/http/http.h"
#include "listener/auth/auth.h"
#include "listener/inner/inner.h"
#include "listener/listener.h"
#include "listener/mixed/mixed.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/raw_client.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "testing/web_peers.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;
using testing::Ran;
using testing::RunBounded;

std::string ReadFile(const std::string& path) {
  return testing::ReadWholeFile(path);
}

const std::string& BigBody() {
  return testing::TenMiBBody();
}

std::string Program(const char* name) {
  auto path = testing::FindProgram(name);
  return path ? *path : "";
}

class ListenerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = Program("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
    tessik::inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    SetAllowLan(false);
    SetBindAddress("*");
    dir_.Write("big.bin", BigBody());
    dir_.Write("small.txt", "small page\n");
    cert_ = testing::MakeCert({.commonName = "origin", .ipAddresses = {"127.0.0.1"}});
    auto nginx = testing::NginxTlsOrigin::Start(dir_.path(), cert_);
    if (!nginx) GTEST_SKIP() << nginx.error().Text();
    nginx_ = std::move(*nginx);
  }
  void TearDown() override {
    StopListener();
    PatchTunnel({}, tunnel_.Ptr());
    auth::DefaultAuthStore()->SetAuthenticator(nullptr);
    tessik::inbound::SetAllowedIPs({});
  }

  std::string Url(const std::string& scheme, const std::string& path) {
    uint16_t port = scheme == "https" ? nginx_->httpsPort : nginx_->httpPort;
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
  // curl with the arguments; the body goes to a file that is returned with the run.
  Ran Curl(std::vector<std::string> args, std::string* body = nullptr, bool withStderr = false) {
    std::string out = dir_.path() + "/out.bin";
    std::remove(out.c_str());
    std::vector<std::string> argv = {curl_, "-sS", "-k", "--max-time", "60", "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran = RunBounded(argv, "", 90s, withStderr);
    if (body != nullptr) *body = ReadFile(out);
    return ran;
  }

  testing::EngineTunnel tunnel_;
  testing::TempDir dir_;
  testing::PemPair cert_;
  const std::string& big_ = BigBody();
  std::string curl_;
  std::unique_ptr<testing::NginxTlsOrigin> nginx_;
};

TEST_F(ListenerE2ETest, CurlFetchesThroughEveryPort) {
  uint16_t socksPort = testing::FreeLoopbackPort();
  uint16_t httpPort = testing::FreeLoopbackPort();
  uint16_t mixedPort = testing::FreeLoopbackPort();
  ReCreateSocks(socksPort, tunnel_.Ptr());
  ReCreateHTTP(httpPort, tunnel_.Ptr());
  ReCreateMixed(mixedPort, tunnel_.Ptr());
  ASSERT_EQ(GetPorts().MixedPort, mixedPort);

  struct Case {
    std::vector<std::string> proxy;
    std::string scheme;
  };
  std::vector<Case> cases;
  for (uint16_t port : {socksPort, mixedPort}) {
    std::string at = "127.0.0.1:" + std::to_string(port);
    for (const char* flag : {"--socks5-hostname", "--socks5", "--socks4", "--socks4a"}) {
      for (const char* scheme : {"http", "https"}) cases.push_back({{flag, at}, scheme});
    }
  }
  for (uint16_t port : {httpPort, mixedPort}) {
    std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    cases.push_back({{"--proxy", proxy}, "http"});                   // absolute form
    cases.push_back({{"--proxy", proxy, "--proxytunnel"}, "http"});  // CONNECT
    cases.push_back({{"--proxy", proxy}, "https"});                  // CONNECT
  }
  for (const auto& c : cases) {
    auto args = c.proxy;
    args.push_back(Url(c.scheme, "big.bin"));
    std::string trace;
    for (const auto& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string body;
    Ran ran = Curl(args, &body);
    EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(body.size(), big_.size());
    EXPECT_TRUE(body == big_);
  }
}

TEST_F(ListenerE2ETest, CurlSeesTheConnectAnswerAndAuthentication) {
  uint16_t httpPort = testing::FreeLoopbackPort();
  uint16_t socksPort = testing::FreeLoopbackPort();
  ReCreateHTTP(httpPort, tunnel_.Ptr());
  ReCreateSocks(socksPort, tunnel_.Ptr());
  std::string proxy = "http://127.0.0.1:" + std::to_string(httpPort);
  for (bool http10 : {false, true}) {
    SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
    std::vector<std::string> args = {"-v", "--proxytunnel"};
    if (http10) {
      args.insert(args.end(), {"--proxy1.0", "127.0.0.1:" + std::to_string(httpPort)});
    } else {
      args.insert(args.end(), {"--proxy", proxy});
    }
    args.push_back(Url("http", "small.txt"));
    Ran ran = Curl(args, nullptr, true);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    // The answer is the status line and the empty line, nothing else.
    std::string line = http10 ? "< HTTP/1.0 200 Connection established\r\n< \r\n"
                              : "< HTTP/1.1 200 Connection established\r\n< \r\n";
    EXPECT_NE(ran.out.find(line), std::string::npos) << ran.out;
  }

  auth::DefaultAuthStore()->SetAuthenticator(tessik::auth::NewAuthenticator({{"u", "p"}}));
  struct Case {
    std::vector<std::string> user;
    std::string code;
  };
  for (const auto& c : {Case{{}, "407"}, Case{{"--proxy-user", "u:x"}, "403"},
                        Case{{"--proxy-user", "u:p"}, "200"}}) {
    auto args = c.user;
    args.insert(args.end(), {"-w", "%{http_code}", "--proxy", proxy, Url("http", "small.txt")});
    Ran ran = Curl(args);
    EXPECT_EQ(ran.out, c.code);
  }
  std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  for (const auto& [url, ok] :
       {std::pair{"socks5://" + socks, false}, std::pair{"socks5://u:x@" + socks, false},
        std::pair{"socks5://u:p@" + socks, true}, std::pair{"socks5h://u:p@" + socks, true}}) {
    SCOPED_TRACE(url);
    std::string body;
    Ran ran = Curl({"--proxy", url, Url("http", "small.txt")}, &body);
    EXPECT_EQ(ExitedWith(ran, 0), ok) << ran.out;
    EXPECT_EQ(body == "small page\n", ok);
  }
}

// A forwarded request goes to the origin over a tunnel connection of its own (kept for the next
// request of the same client), listed while it lives and counted as the proxy wrote and read it.
TEST_F(ListenerE2ETest, ForwardedRequestsAreCountedTunnelConnections) {
  uint16_t httpPort = testing::FreeLoopbackPort();
  ReCreateHTTP(httpPort, tunnel_.Ptr());
  std::mutex mu;
  std::vector<std::shared_ptr<statistic::TrackerInfo>> seen;
  statistic::DefaultManager().SetJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lock(mu);
    seen.push_back(t->Info());
  });
  const std::string origin = "127.0.0.1:" + std::to_string(nginx_->httpPort);
  {
    testing::RawClient client("127.0.0.1", httpPort);
    ASSERT_TRUE(client.Ok());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send("GET http://" + origin + "/small.txt HTTP/1.1\r\nHost: " + origin +
                              "\r\nProxy-Connection: keep-alive\r\n\r\n"));
      std::string answer;
      while (answer.find("small page\n") == std::string::npos && !client.Closed()) {
        std::string more = client.Read(1, 5s);
        if (more.empty()) break;
        answer += more;
      }
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_NE(answer.find("small page\n"), std::string::npos) << answer;
    }
  }
  std::shared_ptr<statistic::TrackerInfo> info;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    info = seen[0];
  }
  statistic::DefaultManager().SetJoinHook(nullptr);
  EXPECT_EQ(info->Metadata->Type, constant::Type::HTTP);
  EXPECT_EQ(info->Metadata->RemoteAddress(), origin);
  ASSERT_FALSE(info->Chain.empty());
  EXPECT_EQ(info->Chain.front(), "DIRECT");
  // Both requests as written upstream (origin form, the proxy's headers dropped).
  const std::string upstream = "GET /small.txt HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
  EXPECT_EQ(info->UploadTotal.Load(), static_cast<int64_t>(2 * upstream.size()));
  EXPECT_GT(info->DownloadTotal.Load(), static_cast<int64_t>(2 * std::strlen("small page\n")));
  // Once the client has gone, so has the connection.
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const auto& c : statistic::DefaultManager().GetSnapshot().Connections) {
      if (c == info) return false;
    }
    return true;
  }));
}

// Proxies that speak to an upstream proxy, chained into our ports.
TEST_F(ListenerE2ETest, ChainedProxiesCarryHttpAndHttps) {
  auth::DefaultAuthStore()->SetAuthenticator(tessik::auth::NewAuthenticator({{"u", "p"}}));
  uint16_t httpPort = testing::FreeLoopbackPort();
  uint16_t socksPort = testing::FreeLoopbackPort();
  ReCreateHTTP(httpPort, tunnel_.Ptr());
  ReCreateSocks(socksPort, tunnel_.Ptr());
  struct Chain {
    std::string name;
    std::vector<std::string> argv;
    uint16_t port;
  };
  std::vector<Chain> chains;
  std::unique_ptr<mixed::Listener> openListener;
  auto tinyproxy = Program("tinyproxy");
  if (!tinyproxy.empty()) {
    // SOCKS4 carries no password: our SOCKS port asks for the user id only when users are
    // set, so that chain goes to a second port without users.
    uint16_t openSocks = testing::FreeLoopbackPort();
    config::AuthServer open;
    open.Enable = true;
    open.Listen = "127.0.0.1:" + std::to_string(openSocks);
    open.AuthStore = auth::NilAuthStore();
    auto l =
        mixed::Listener::NewWithConfig(open, tunnel_.Ptr(), {tessik::inbound::WithInName("open")});
    ASSERT_TRUE(l) << l.error().Text();
    openListener = std::move(*l);
    for (const auto& [name, upstream] :
         {std::pair{"tinyproxy-http", "upstream http u:p@127.0.0.1:" + std::to_string(httpPort)},
          std::pair{"tinyproxy-socks5",
                    "upstream socks5 u:p@127.0.0.1:" + std::to_string(socksPort)},
          std::pair{"tinyproxy-socks4",
                    "upstream socks4 127.0.0.1:" + std::to_string(openSocks)}}) {
      uint16_t port = testing::FreeLoopbackPort();
      std::string conf = dir_.Write(
          std::string(name) + ".conf",
          fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                      "LogLevel Info\nConnectPort 443\nConnectPort {}\n{}\n",
                      port, nginx_->httpsPort, upstream));
      chains.push_back({name, {tinyproxy, "-d", "-c", conf}, port});
    }
  }
  auto squid = Program("squid");
  if (!squid.empty()) {
    uint16_t port = testing::FreeLoopbackPort();
    std::string d = dir_.path();
    std::string conf = dir_.Write(
        "squid.conf",
        fmt::format("http_port 127.0.0.1:{0}\npid_filename {1}/squid.pid\n"
                    "cache_log {1}/squid-cache.log\naccess_log none\ncache deny all\n"
                    "coredump_dir {1}\nhttp_access allow all\n"
                    "cache_peer 127.0.0.1 parent {2} 0 no-query no-digest default login=u:p\n"
                    "never_direct allow all\nshutdown_lifetime 0 seconds\n",
                    port, d, httpPort));
    chains.push_back({"squid", {squid, "-N", "-f", conf}, port});
  }
  if (chains.empty()) GTEST_SKIP() << "neither tinyproxy nor squid is installed";
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    auto process = testing::PeerProcess::Start(chain.argv, dir_.path() + "/" + chain.name + ".log");
    ASSERT_TRUE(process) << process.error().Text();
    ASSERT_TRUE((*process)->WaitAccepting(chain.port, 30s)) << (*process)->Log();
    for (const char* scheme : {"http", "https"}) {
      SCOPED_TRACE(scheme);
      std::string body;
      Ran ran = Curl(
          {"--proxy", "http://127.0.0.1:" + std::to_string(chain.port), Url(scheme, "small.txt")},
          &body);
      EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out << (*process)->Log();
      EXPECT_EQ(body, "small page\n");
    }
  }
}

TEST_F(ListenerE2ETest, TlsMixedPort) {
  auto ca = testing::MakeCert({.commonName = "test ca", .isCA = true});
  auto proxyCert =
      testing::MakeCert({.commonName = "proxy", .ipAddresses = {"127.0.0.1"}, .issuer = &ca});
  auto clientCert = testing::MakeCert({.commonName = "client", .issuer = &ca});
  std::string caPath = dir_.Write("ca.pem", ca.cert);
  std::string clientCertPath = dir_.Write("client.pem", clientCert.cert);
  std::string clientKeyPath = dir_.Write("client.key", clientCert.key);

  auto start = [&](const std::string& clientAuthType,
                   bool keyless) -> Result<std::unique_ptr<mixed::Listener>> {
    config::AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.AuthStore = auth::NilAuthStore();
    s.Certificate = proxyCert.cert;
    s.PrivateKey = keyless ? "" : proxyCert.key;
    s.ClientAuthType = clientAuthType;
    if (!clientAuthType.empty()) s.ClientAuthCert = ca.cert;
    return mixed::Listener::NewWithConfig(s, tunnel_.Ptr(), {tessik::inbound::WithInName("tls")});
  };
  auto plain = start("", false);
  ASSERT_TRUE(plain) << plain.error().Text();
  std::string proxy = "https://" + (*plain)->Address();
  std::string body;
  Ran ran = Curl({"--proxy", proxy, "--proxy-cacert", caPath, Url("http", "small.txt")}, &body);
  EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_EQ(body, "small page\n");

  auto verified = start("require-and-verify", false);
  ASSERT_TRUE(verified) << verified.error().Text();
  proxy = "https://" + (*verified)->Address();
  ran = Curl({"--proxy", proxy, "--proxy-cacert", caPath, Url("http", "small.txt")}, &body);
  EXPECT_FALSE(ExitedWith(ran, 0));
  ran = Curl({"--proxy", proxy, "--proxy-cacert", caPath, "--proxy-cert", clientCertPath,
              "--proxy-key", clientKeyPath, Url("https", "small.txt")},
             &body);
  EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_EQ(body, "small page\n");

  auto keyless = start("", true);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Text(), "certificate and private-key must be set together");
}

TEST_F(ListenerE2ETest, WebsocketUpgradeThroughTheHttpPort) {
  auto ws = testing::WebsocketEchoPeer::Start();
  if (!ws) GTEST_SKIP() << ws.error().Text();
  uint16_t httpPort = testing::FreeLoopbackPort();
  ReCreateHTTP(httpPort, tunnel_.Ptr());
  testing::RawClient client("127.0.0.1", httpPort);
  std::string host = "127.0.0.1:" + std::to_string((*ws)->port);
  ASSERT_TRUE(client.Send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = client.Read(1);
    if (more.empty()) break;
    head += more;
  }
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
  EXPECT_NE(head.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << head;
  // A masked text frame "hello\n"; websocketd answers each line as one unmasked frame.
  const uint8_t mask[4] = {1, 2, 3, 4};
  std::string frame = {'\x81', static_cast<char>(0x80 | 6)};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  std::string text = "hello\n";
  for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  ASSERT_TRUE(client.Send(frame));
  EXPECT_EQ(client.Read(7), std::string("\x81\x05hello"));
}

TEST_F(ListenerE2ETest, V2rayUdpThroughSocksAndMixed) {
  auto v2ray = Program("v2ray");
  auto dig = Program("dig");
  if (v2ray.empty() || dig.empty()) GTEST_SKIP() << "v2ray or dig is not installed";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/v.test/192.0.2.77"}, why);
  if (!dns) GTEST_SKIP() << why;
  uint16_t socksPort = testing::FreeLoopbackPort();
  uint16_t mixedPort = testing::FreeLoopbackPort();
  ReCreateSocks(socksPort, tunnel_.Ptr());
  ReCreateMixed(mixedPort, tunnel_.Ptr());
  for (uint16_t port : {socksPort, mixedPort}) {
    SCOPED_TRACE(port);
    uint16_t udpPort = testing::FreeDnsPort();
    std::string conf = dir_.Write("v2ray-" + std::to_string(port) + ".json",
                                  fmt::format(R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",
  "settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}}],
"outbounds":[{{"protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}}]}})",
                                              udpPort, dns->port(), port));
    auto process =
        testing::PeerProcess::Start({v2ray, "-config", conf}, dir_.path() + "/v2ray.log");
    ASSERT_TRUE(process) << process.error().Text();
    bool answered = testing::WaitUntil(
        [&] {
          Ran ran = RunBounded({dig, "@127.0.0.1", "-p", std::to_string(udpPort), "+short",
                                "+tries=1", "+time=1", "v.test", "A"},
                               "", 5s);
          return ran.out == "192.0.2.77\n";
        },
        20s);
    EXPECT_TRUE(answered) << (*process)->Log();
  }
}

// The forwarder of a `tunnels` entry answers DNS over UDP and TCP, and re-applying the same
// entries leaves an open connection alone.
TEST_F(ListenerE2ETest, ForwarderCarriesDnsBothWays) {
  auto dig = Program("dig");
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/f.test/192.0.2.88"}, why);
  if (dig.empty() || !dns) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
  uint16_t port = testing::FreeDnsPort();
  auto entry = config::ParseTunnel("tcp/udp,127.0.0.1:" + std::to_string(port) +
                                   ",127.0.0.1:" + std::to_string(dns->port()));
  ASSERT_TRUE(entry);
  PatchTunnel({*entry}, tunnel_.Ptr());
  for (const char* transport : {"+notcp", "+tcp"}) {
    Ran ran = RunBounded({dig, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=1",
                          "+time=3", transport, "f.test", "A"},
                         "", 10s);
    EXPECT_EQ(ran.out, "192.0.2.88\n") << transport;
  }
  // A DNS query over a held TCP connection, before and after the same entries are applied.
  testing::RawClient held("127.0.0.1", port);
  std::string query = {'\x12', '\x34', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00',
                       '\x00', '\x00', '\x00', '\x00', '\x01', 'f',    '\x04', 't',
                       'e',    's',    't',    '\x00', '\x00', '\x01', '\x00', '\x01'};
  query = std::string{'\x00', static_cast<char>(query.size())} + query;
  auto answerId = [&] {
    std::string length = held.Read(2);
    if (length.size() != 2) return std::string("no answer");
    std::string answer =
        held.Read(static_cast<uint8_t>(length[0]) << 8 | static_cast<uint8_t>(length[1]));
    return answer.substr(0, 2);
  };
  ASSERT_TRUE(held.Send(query));
  EXPECT_EQ(answerId(), "\x12\x34");
  PatchTunnel({*entry}, tunnel_.Ptr());
  ASSERT_TRUE(held.Send(query));
  EXPECT_EQ(answerId(), "\x12\x34");
}

// The core's own HTTP requests enter the tunnel as inner connections.
TEST_F(ListenerE2ETest, HttpComponentRunsThroughInnerConnections) {
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
  statistic::DefaultManager().SetJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lock(mu);
    seen.push_back(t->Info()->Metadata);
  });
  inner::New(tunnel_.Ptr());
  auto body = BlockOn(Workers::Default().Next(), [](std::string url) -> Task<std::string> {
    auto resp = co_await tessik::http::HttpRequest(context::Background(), url, "GET", {}, nullptr);
    if (!resp) co_return "error: " + resp.error().Text();
    auto text = co_await httpclient::ReadAll(*(*resp)->Body);
    co_return text ? *text : text.error().Text();
  }(Url("http", "small.txt")));
  inner::New(nullptr);
  statistic::DefaultManager().SetJoinHook(nullptr);
  EXPECT_EQ(body, "small page\n");
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]->Type, constant::Type::INNER);
  EXPECT_EQ(seen[0]->Process, "velmora");
  EXPECT_EQ(seen[0]->RemoteAddress(), "127.0.0.1:" + std::to_string(nginx_->httpPort));

  EXPECT_EQ(inner::HandleTcp(nullptr, "a:1", "").error().Text(), "tunnel uninitialized");
  EXPECT_FALSE(inner::HandleTcp(tunnel_.Ptr(), "no-port", ""));
}

}  // namespace
}  // namespace tessik::listener
