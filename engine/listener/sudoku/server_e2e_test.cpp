// The Sudoku server of a configured "sudoku" listener with our own "sudoku" node: curl through
// the engine to nginx and dig over UDP-over-TCP to dnsmasq for a table of settings, and the
// fallback that makes the port answer like the service behind it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "common/net/io.h"
#include "common/net/platform_dialer.h"
#include "listener/listener.h"
#include "rules/parser.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/echo_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/netbuf_test_util.h"
#include "testing/nginx_origin.h"
#include "testing/nginx_peer.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tunnel_front.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/protocol.h"
#include "tunnel/tunnel.h"

namespace tessik::listener::sudoku_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

class SudokuServerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAllowLan(false); }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
  }

  uint16_t StartServer(nlohmann::json extra) {
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {
        {"type", "sudoku"}, {"name", "sd"}, {"listen", "127.0.0.1"}, {"port", port}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    auto st = (*l)->Listen(testing::DefaultTunnel());
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return 0;
    listeners_.push_back(*l);
    return port;
  }

  static nlohmann::json Node(uint16_t port, nlohmann::json extra) {
    nlohmann::json node = {
        {"type", "sudoku"}, {"name", "sudoku-node"}, {"server", "127.0.0.1"}, {"port", port}};
    node.update(extra);
    return node;
  }

  // What the server hands to the tunnel, and the engine's own fallback streams, leave
  // directly; the rest goes to the node.
  static void RouteThrough(const constant::ProxyPtr& proxy) {
    auto direct = rules::ParseRule("IN-TYPE", "SUDOKU", "DIRECT", {}, nullptr);
    auto inner = rules::ParseRule("IN-TYPE", "INNER", "DIRECT", {}, nullptr);
    auto match = rules::ParseRule("MATCH", "", proxy->Name(), {}, nullptr);
    ASSERT_TRUE(direct && inner && match);
    tunnel::UpdateRules({*direct, *inner, *match}, {}, {});
  }

  // A client's settings for a server of `key` on `port`, the node's defaults.
  static sudoku::ProtocolConfig ClientConfig(const std::string& key, uint16_t port) {
    sudoku::ProtocolConfig config;
    config.Key = key;
    config.AEADMethod = "chacha20-poly1305";
    config.Table =
        sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(key), "prefer_entropy", "", {})
            ->front();
    config.PaddingMin = 10;
    config.PaddingMax = 30;
    config.EnablePureDownlink = true;
    config.ServerAddress = "127.0.0.1:" + std::to_string(port);
    return config;
  }

  // A connection to the server with the key exchange done, ready for the session message.
  static Task<Result<std::unique_ptr<net::Conn>>> DialAndHandshake(
      const sudoku::ProtocolConfig& config) {
    net::PlatformDialer dialer;
    auto raw = co_await dialer.DialContext(context::Background(), "tcp", config.ServerAddress);
    if (!raw) co_return Fail(Error::Wrap(raw.error(), "dial"));
    auto conn = co_await sudoku::ClientHandshake(std::move(*raw), &config);
    if (!conn) co_return Fail(Error::Wrap(conn.error(), "handshake"));
    co_return std::move(*conn);
  }

  std::vector<InboundListenerPtr> listeners_;
};

// One row of settings: the listener's entry and the node's.
struct NodeRow {
  std::string what;
  nlohmann::json server;
  nlohmann::json client;
  bool bigBody = false;
};

// curl through the node to nginx (10 MiB or 1 MiB) and dig over UDP over TCP to dnsmasq
// (with a TXT answer over 1,400 bytes for the big rows), for every row. The tables are entries
// of their own ("Alone"): each takes many seconds.
class SudokuRowsTest : public SudokuServerTest {
 protected:
  void RunRows(const std::vector<NodeRow>& rows) {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    std::string why;
    // A TXT answer over 1,400 bytes: six strings of 250 letters.
    std::string txt = "--txt-record=big.sd.test";
    for (char c = 'a'; c < 'g'; ++c) txt += ",\"" + std::string(250, c) + "\"";
    auto dns = testing::DnsmasqPeer::Start(
        {"--address=/sd.test/192.0.2.26", "--edns-packet-max=4096", txt}, why);
    auto dig = testing::FindProgram("dig");
    if (!dns || !dig) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
    const std::string& big = testing::TenMiBBody();
    const std::string small = big.substr(0, 1 << 20);
    (*origin)->Write("big.bin", big);
    (*origin)->Write("small.bin", small);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      uint16_t port = StartServer(row.server);
      ASSERT_NE(port, 0);
      auto proxy = testing::MustParse(utils::Value::parse(Node(port, row.client).dump()));
      ASSERT_TRUE(proxy);
      testing::AdapterRoute route(proxy);
      RouteThrough(proxy);
      const std::string& body = row.bigBody ? big : small;
      auto ran = route.Curl({(*origin)->Url(row.bigBody ? "/big.bin" : "/small.bin")}, 120s);
      ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out.size();
      EXPECT_TRUE(ran.out == body) << ran.out.size();

      auto front = route.UdpFront("127.0.0.1", dns->port());
      // dig prints a try it had to repeat as a ";; communications error" line before the
      // answer; its wall time then tells a datagram lost (a whole try, 2 s) from a slow path.
      auto query = [&](std::vector<std::string> args, std::chrono::milliseconds& took) {
        std::vector<std::string> argv = {*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                         "+short", "+tries=3", "+time=2"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        auto ran = testing::RunBounded(argv, "", 30s);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return ran;
      };
      std::chrono::milliseconds took{};
      auto answer = query({"sd.test"}, took);
      EXPECT_EQ(answer.out, "192.0.2.26\n") << "after " << took.count() << " ms";
      if (row.bigBody) {
        auto large = query({"+bufsize=4096", "TXT", "big.sd.test"}, took);
        for (char c = 'a'; c < 'g'; ++c) {
          EXPECT_NE(large.out.find(std::string(250, c)), std::string::npos)
              << "after " << took.count() << " ms: " << large.out;
        }
      }
    }
  }

  // A private key on the client, its public key on the server.
  static std::string PrivateKey() {
    std::string priv(64, '0');
    priv[1] = '7';
    return priv;
  }
};

class SudokuPlainRowsAlone : public SudokuRowsTest {};
class SudokuTunnelRowsAlone : public SudokuRowsTest {};

TEST_F(SudokuPlainRowsAlone, CurlAndDigThroughTheNodeForEverySetting) {
  const std::string priv = PrivateKey();
  const std::string pub = sudoku::ClientAEADSeed(priv);
  const std::vector<NodeRow> rows = {
      {"defaults", {{"key", "k1"}}, {{"key", "k1"}}, true},
      {"aes-128-gcm, ascii, packed downlink",
       {{"key", "k2"},
        {"aead-method", "aes-128-gcm"},
        {"table-type", "prefer_ascii"},
        {"enable-pure-downlink", false}},
       {{"key", "k2"},
        {"aead-method", "aes-128-gcm"},
        {"table-type", "prefer_ascii"},
        {"enable-pure-downlink", false},
        {"padding-min", 0},
        {"padding-max", 0}},
       true},
      {"none, up ascii down entropy",
       {{"key", "k3"}, {"aead-method", "none"}, {"table-type", "up_ascii_down_entropy"}},
       {{"key", "k3"}, {"aead-method", "none"}, {"table-type", "up_ascii_down_entropy"}}},
      {"up entropy down ascii, packed",
       {{"key", "k4"}, {"table-type", "up_entropy_down_ascii"}, {"enable-pure-downlink", false}},
       {{"key", "k4"}, {"table-type", "up_entropy_down_ascii"}, {"enable-pure-downlink", false}}},
      {"custom tables",
       {{"key", "k5"}, {"custom-tables", {"xpxvvpvv", "vxpvxvvp"}}},
       {{"key", "k5"}, {"custom-tables", {"xpxvvpvv", "vxpvxvvp"}}}},
      {"private key on the client, public on the server", {{"key", pub}}, {{"key", priv}}},
      {"64-byte split key", {{"key", sudoku::ClientAEADSeed(priv + priv)}}, {{"key", priv + priv}}},
      {"no HTTP mask",
       {{"key", "k6"}, {"disable-http-mask", true}},
       {{"key", "k6"}, {"http-mask", false}}},
      {"path root", {{"key", "k7"}, {"path-root", "api"}}, {{"key", "k7"}, {"path-root", "api"}}},
  };
  RunRows(rows);
}

TEST_F(SudokuTunnelRowsAlone, CurlAndDigThroughEveryTunnelMode) {
  const std::vector<NodeRow> rows = {
      {"stream tunnel",
       {{"key", "t1"}, {"http-mask-mode", "stream"}},
       {{"key", "t1"}, {"http-mask-mode", "stream"}},
       true},
      {"poll tunnel under a path root",
       {{"key", "t2"}, {"http-mask-mode", "poll"}, {"path-root", "edge"}},
       {{"key", "t2"}, {"http-mask-mode", "poll"}, {"path-root", "edge"}}},
      {"ws tunnel",
       {{"key", "t3"}, {"http-mask-mode", "ws"}},
       {{"key", "t3"}, {"http-mask-mode", "ws"}},
       true},
      {"auto tunnel, packed downlink",
       {{"key", "t4"}, {"http-mask-mode", "auto"}, {"enable-pure-downlink", false}},
       {{"key", "t4"}, {"httpmask", {{"mode", "auto"}}}, {"enable-pure-downlink", false}}},
      {"stream tunnel, multiplexed",
       {{"key", "t5"}, {"http-mask-mode", "stream"}},
       {{"key", "t5"}, {"http-mask-mode", "stream"}, {"http-mask-multiplex", "on"}},
       true},
      {"ws tunnel, multiplexed",
       {{"key", "t6"}, {"http-mask-mode", "ws"}},
       {{"key", "t6"}, {"httpmask", {{"mode", "ws"}, {"multiplex", " ON "}}}}},
      {"poll tunnel, shared HTTP client",
       {{"key", "t7"}, {"http-mask-mode", "auto"}},
       {{"key", "t7"}, {"http-mask-mode", "poll"}, {"http-mask-multiplex", "auto"}}},
  };
  RunRows(rows);
}

TEST_F(SudokuServerTest, SuspiciousClientsReachTheFallback) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  (*origin)->Write("page.html", "the origin's page\n");
  const std::string url = (*origin)->Url("/page.html");
  const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
  // Fallback streams are the engine's own: they leave directly.
  auto direct = rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
  ASSERT_TRUE(direct);
  tunnel::UpdateProxies(testing::BuiltInProxies(), {});
  tunnel::UpdateRules({*direct}, {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  struct Suspend {
    ~Suspend() { tunnel::OnSuspend(); }
  } suspend;

  testing::LogCapture log;
  uint16_t port = StartServer({{"key", "fb"}, {"handshake-timeout", 1}, {"fallback", hostPort}});
  ASSERT_NE(port, 0);
  // A plain GET: its header is read as the legacy mask, then nothing comes within the time-out,
  // and the fallback gets the whole request.
  const std::string direct_url = "http://127.0.0.1:" + std::to_string(port) + "/page.html";
  auto ran = testing::RunBounded({*testing::FindProgram("curl"), "-s", direct_url}, "", 30s);
  ASSERT_TRUE(ExitedWith(ran, 0)) << ran.status << " " << log.Text();
  EXPECT_EQ(ran.out, "the origin's page\n") << log.Text();
  EXPECT_TRUE(log.Contains("[Sudoku] suspicious handshake from"));

  // Random bytes reach the fallback first, then what the client sends after them; a node on a
  // table the server lacks ends there too.
  const std::string stray = "\x17\x03\x03garbage that starts no handshake";
  const std::string later = "GET /page.html HTTP/1.0\r\n\r\n";
  const int before = log.Count("[Sudoku] suspicious handshake from");
  auto exchange = [&]() -> Task<std::string> {
    net::PlatformDialer dialer;
    auto conn = co_await dialer.DialContext(context::Background(), "tcp",
                                            "127.0.0.1:" + std::to_string(port));
    if (!conn) co_return "dial: " + conn.error().Text();
    (void)co_await (*conn)->Write(
        std::span(reinterpret_cast<const uint8_t*>(stray.data()), stray.size()));
    // The rest goes only once the server has given up on the handshake (bounded wait).
    for (int i = 0; i < 200 && log.Count("[Sudoku] suspicious handshake from") == before; ++i) {
      co_await testing::Sleep(50ms);
    }
    (void)co_await (*conn)->Write(
        std::span(reinterpret_cast<const uint8_t*>(later.data()), later.size()));
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*conn)->Close();
    co_return got;
  };
  const std::string mixed = BlockOn(Workers::Default().Next(), exchange());
  // nginx reads the stray bytes and the request as one bad request line: it answers 400 (a lost
  // stray byte would have left a good request, answered 200).
  EXPECT_EQ(mixed.rfind("HTTP/1.1 400", 0), 0u) << mixed;

  auto lacking = testing::MustParse(
      utils::Value::parse(Node(port, {{"key", "fb"}, {"custom-table", "xpxvvpvv"}}).dump()));
  ASSERT_TRUE(lacking);
  EXPECT_NE(testing::DialError(lacking, testing::Destination("a.test", 80)), "");
  EXPECT_GE(log.Count("[Sudoku] suspicious handshake from"), 2);

  // Tunnel servers: a refused tunnel request is replayed to the fallback, which answers it as
  // its own; a request without the tunnel header is a plain client, and ends there too.
  const std::string curl = *testing::FindProgram("curl");
  for (const std::string mode : {"stream", "ws"}) {
    SCOPED_TRACE(mode);
    uint16_t tport = StartServer({{"key", "fb"},
                                  {"handshake-timeout", 1},
                                  {"http-mask-mode", mode},
                                  {"fallback", hostPort}});
    ASSERT_NE(tport, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(tport);
    auto refused = testing::RunBounded({curl, "-s", "-H", "X-Sudoku-Tunnel: " + mode, "-H",
                                        "Authorization: Bearer bad", base + "/page.html"},
                                       "", 30s);
    EXPECT_EQ(refused.out, "the origin's page\n");
    auto ws = testing::RunBounded({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                   "X-Sudoku-Tunnel: " + mode, base + "/ws"},
                                  "", 30s);
    EXPECT_EQ(ws.out, "404");  // nginx's, for the replayed request
    auto plain = testing::RunBounded({curl, "-s", base + "/page.html"}, "", 30s);
    EXPECT_EQ(plain.out, "the origin's page\n");
  }

  // Without a fallback, the same client is closed with nothing answered.
  uint16_t closed = StartServer({{"key", "fb"}, {"handshake-timeout", 1}});
  ASSERT_NE(closed, 0);
  auto none = testing::RunBounded(
      {*testing::FindProgram("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}",
       "http://127.0.0.1:" + std::to_string(closed) + "/page.html"},
      "", 30s);
  EXPECT_EQ(none.out, "000");
}

// nginx as a reverse proxy in front of the listener (WebSocket upgrades passed on, nothing
// buffered): every tunnel mode crosses it.
TEST_F(SudokuServerTest, TunnelsCrossAnNginxFront) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  const std::string body = testing::TenMiBBody().substr(0, 1 << 20);
  (*origin)->Write("front.bin", body);
  for (const std::string mode : {"stream", "poll", "ws"}) {
    SCOPED_TRACE(mode);
    uint16_t port = StartServer({{"key", "nx"}, {"http-mask-mode", "auto"}});
    ASSERT_NE(port, 0);
    testing::TempDir dir;
    auto front =
        testing::NginxPeer::Start(dir, {},
                                  {.logFormat = {}, .server = "    location / {\n"
                                             "      proxy_pass http://127.0.0.1:" +
                                             std::to_string(port) +
                                             ";\n"
                                             "      proxy_http_version 1.1;\n"
                                             "      proxy_set_header Upgrade $http_upgrade;\n"
                                             "      proxy_set_header Connection $http_connection;\n"
                                             "      proxy_buffering off;\n"
                                             "      proxy_request_buffering off;\n"
                                             "      proxy_read_timeout 130s;\n"
                                             "    }\n"});
    ASSERT_TRUE(front) << front.error().Text();
    auto proxy = testing::MustParse(utils::Value::parse(
        Node((*front)->port, {{"key", "nx"}, {"http-mask-mode", mode}}).dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    RouteThrough(proxy);
    auto ran = route.Curl({(*origin)->Url("/front.bin")}, 60s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out.size();
    EXPECT_TRUE(ran.out == body) << ran.out.size();
    (void)proxy->Close();
  }
}

// wrk's 50 connections (the test origin serves 64 at most) through a node that multiplexes over
// a tunnel: no errors, and over a WebSocket every stream shares one TCP connection to the
// server.
TEST_F(SudokuServerTest, MultiplexedTunnelCarriesManyConnections) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  tunnel::OnRunning();  // an earlier test may have left the tunnel suspended
  auto wrk = testing::FindProgram("wrk");
  auto ss = testing::FindProgram("ss");
  if (!wrk || !ss) GTEST_SKIP() << "wrk or ss missing";
  (*origin)->Write("page.txt", std::string(2000, 'p'));
  const std::string url = (*origin)->Url("/page.txt");
  const size_t colon = url.rfind(':');
  const uint16_t originPort =
      static_cast<uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  for (const std::string mode : {"ws", "stream"}) {
    SCOPED_TRACE(mode);
    uint16_t port = StartServer({{"key", "wrk"}, {"http-mask-mode", mode}});
    ASSERT_NE(port, 0);
    auto proxy = testing::MustParse(utils::Value::parse(
        Node(port, {{"key", "wrk"}, {"http-mask-mode", mode}, {"http-mask-multiplex", "on"}})
            .dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    RouteThrough(proxy);
    auto front = testing::ListenerFront::Forward("127.0.0.1", originPort);
    const std::string target = "http://127.0.0.1:" + std::to_string(front->Port()) + "/page.txt";
    auto ran = testing::RunBounded({*wrk, "-t", "2", "-c", "50", "-d", "3s", target}, "", 60s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(ran.out.find("Socket errors"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("Non-2xx"), std::string::npos) << ran.out;
    const size_t in = ran.out.find(" requests in");
    ASSERT_NE(in, std::string::npos) << ran.out;
    const size_t from = ran.out.rfind(' ', in - 1) + 1;
    EXPECT_GT(std::stol(ran.out.substr(from, in - from)), 50) << ran.out;
    if (mode == "ws") {
      auto held = testing::RunBounded(
          {*ss, "-Htn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)}, "",
          10s);
      size_t lines = 0;
      for (char c : held.out) lines += c == '\n';
      EXPECT_EQ(lines, 1u) << held.out;
    }
    (void)proxy->Close();
  }
}

// A client that completes the handshake and then stays silent is closed after the handshake's
// time-out instead of holding its task.
TEST_F(SudokuServerTest, SilentClientAfterHandshakeIsClosed) {
  uint16_t port = StartServer({{"key", "quiet"}, {"handshake-timeout", 1}});
  ASSERT_NE(port, 0);
  const sudoku::ProtocolConfig config = ClientConfig("quiet", port);
  auto run = [&]() -> Task<std::string> {
    auto conn = co_await DialAndHandshake(config);
    if (!conn) co_return conn.error().Text();
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
    uint8_t b[1];
    auto n = co_await (*conn)->Read(b);
    (void)(*conn)->Close();
    co_return n ? std::string("read a byte") : n.error().Text();
  };
  testing::LogCapture log;
  const std::string ended = BlockOn(Workers::Default().Next(), run());
  EXPECT_NE(ended, "i/o timeout");
  EXPECT_EQ(ended.rfind("handshake", 0), std::string::npos) << ended;
  EXPECT_TRUE(log.Contains("[Sudoku] read session failed from")) << log.Text();
}

// A multiplexed session: streams opened on one connection reach their targets side by side,
// each byte-exact.
TEST_F(SudokuServerTest, MultiplexedStreamsReachTheirTargets) {
  uint16_t port = StartServer({{"key", "many"}});
  ASSERT_NE(port, 0);
  testing::EngineTunnel tunnel;  // running, every stream DIRECT
  testing::TcpEcho echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  const sudoku::ProtocolConfig config = ClientConfig("many", port);
  auto run = [&]() -> Task<std::string> {
    auto conn = co_await DialAndHandshake(config);
    if (!conn) co_return conn.error().Text();
    auto client = co_await sudoku::StartMultiplexClient(std::move(*conn));
    if (!client) co_return "start: " + client.error().Text();
    auto empty = co_await (*client)->Dial(context::Background(), "  ");
    if (empty || empty.error().Text() != "target address cannot be empty") co_return "empty target";
    std::vector<std::unique_ptr<net::Conn>> streams;
    for (int i = 0; i < 3; ++i) {
      auto stream = co_await (*client)->Dial(context::Background(), target);
      if (!stream) co_return "open: " + stream.error().Text();
      streams.push_back(std::move(*stream));
    }
    // All three written before any is read: the streams travel side by side.
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < streams.size(); ++i) {
      sent.emplace_back(100000 + i * 777, static_cast<uint8_t>('a' + i));
      auto w = co_await streams[i]->Write(sent[i]);
      if (!w) co_return "write: " + w.error().Text();
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      std::vector<uint8_t> back(sent[i].size());
      if (!co_await net::ReadFull(*streams[i], back)) co_return "read";
      if (back != sent[i]) co_return "stream " + std::to_string(i) + " differs";
    }
    for (auto& s : streams) (void)s->Close();
    (void)(*client)->Close();
    co_return "ok";
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), run()), "ok");
}

TEST_F(SudokuServerTest, NodeSettingsAndRefusals) {
  struct Case {
    nlohmann::json node;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"port", 0}}, "invalid port: 0"},
      {{{"port", 65536}}, "invalid port: 65536"},
      {{{"key", ""}}, "key is required"},
      {{{"server", ""}}, "server is required"},
      {{{"table-type", "bogus"}},
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
       "up_entropy_down_ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    nlohmann::json node = Node(1080, {{"key", "k"}});
    node.update(c.node);
    auto proxy = adapter::ParseProxy(utils::Value::parse(node.dump()), {});
    ASSERT_FALSE(proxy);
    EXPECT_NE(proxy.error().Text().find(c.err), std::string::npos) << proxy.error().Text();
  }
  // Bad values that only the transport checks fail every dial with its message.
  auto bad = testing::MustParse(utils::Value::parse(
      Node(1, {{"key", "k"}, {"padding-min", 40}, {"padding-max", 20}}).dump()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(testing::DialError(bad, testing::Destination("a.test", 80)),
            "padding-max (20) must be >= padding-min (40)");
  EXPECT_EQ(testing::DialError(bad, testing::Destination("a.test", 0)),
            "invalid metadata for sudoku outbound");
  auto none = testing::MustParse(utils::Value::parse(
      Node(1, {{"key", "k"}, {"aead-method", "none"}, {"enable-pure-downlink", false}}).dump()));
  EXPECT_EQ(testing::DialError(none, testing::Destination("a.test", 80)),
            "bandwidth optimized downlink requires AEAD");
  auto v6 = testing::MustParse(utils::Value::parse(
      nlohmann::json(
          {{"type", "sudoku"}, {"name", "v6"}, {"server", "::1"}, {"port", 443}, {"key", "k"}})
          .dump()));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Addr(), "[::1]:443");
  auto listener = ParseListener(
      utils::Value::parse(R"({"type":"sudoku","name":"s","listen":"127.0.0.1","port":1})"));
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Text(), "sudoku inbound requires key");
}

}  // namespace
}  // namespace tessik::listener::sudoku_e2e_test
