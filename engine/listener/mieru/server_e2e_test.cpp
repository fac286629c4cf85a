// The mieru server of a configured "mieru" listener with our own "mieru" node: curl through the
// engine to nginx and dig through a UDP association for a table of settings; what the server
// does with refused users, unknown commands and broken frames; what the listener binds; the
// option checks of both sides; and a client's first segments opened by a script written from
// the protocol's description alone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "adapter/outbound/mieru.h"
#include "adapter/parser.h"
#include "common/net/io.h"
#include "common/net/platform_dialer.h"
#include "listener/inbound/mieru_kind.h"
#include "listener/listener.h"
#include "loopback_port.h"
#include "rules/parser.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "tunnel/tunnel.h"

namespace tessik::listener::mieru_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

const ::tessik::mieru::TrafficPattern kNoPattern{};

// `n` ports in a row, free for TCP on 127.0.0.1 and claimed for this process.
uint16_t ConsecutivePorts(int n) {
  namespace lp = testing::loopback_port;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t first = lp::Pick();
    if (first > 65535 - n) continue;
    bool free = true;
    for (int i = 1; i < n && free; ++i) {
      const auto p = static_cast<uint16_t>(first + i);
      free = lp::Bindable(SOCK_STREAM, p) && lp::Bindable(SOCK_DGRAM, p) && lp::Claim(p);
    }
    if (free) return first;
  }
  return 0;
}

class MieruServerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAllowLan(false); }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
  }

  // A server for alice and bob on `port` ("2000" or "2000-2010").
  bool StartServer(const std::string& port, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json entry = {
        {"type", "mieru"}, {"name", "mi"},       {"listen", "127.0.0.1"},
        {"port", port},    {"transport", "TCP"}, {"users", {{"alice", "pw-a"}, {"bob", "pw-b"}}}};
    entry.update(extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return false;
    auto st = (*l)->Listen(testing::DefaultTunnel());
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return false;
    listeners_.push_back(*l);
    return true;
  }

  static nlohmann::json Node(nlohmann::json extra) {
    nlohmann::json node = {{"type", "mieru"},    {"name", "mieru-node"}, {"server", "127.0.0.1"},
                           {"transport", "TCP"}, {"udp", true},          {"username", "bob"},
                           {"password", "pw-b"}};
    node.update(extra);
    return node;
  }

  static void RouteThrough(const constant::ProxyPtr& proxy) {
    auto direct = rules::ParseRule("IN-TYPE", "MIERU", "DIRECT", {}, nullptr);
    auto match = rules::ParseRule("MATCH", "", proxy->Name(), {}, nullptr);
    ASSERT_TRUE(direct && match);
    tessik::tunnel::UpdateRules({*direct, *match}, {}, {});
  }

  std::vector<InboundListenerPtr> listeners_;
};

TEST_F(MieruServerTest, CurlAndDigThroughTheNodeForEverySetting) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/mi.test/192.0.2.27"}, why);
  auto dig = testing::FindProgram("dig");
  if (!dns || !dig) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
  const std::string& big = testing::TenMiBBody();
  const std::string small = big.substr(0, 1 << 20);
  (*origin)->Write("big.bin", big);
  (*origin)->Write("small.bin", small);

  struct Row {
    std::string what;
    int ports;  // 1: "port", more: "port-range"
    nlohmann::json client;
    bool bigBody = false;
    nlohmann::json server = nlohmann::json::object();
  };
  // Fragments with waits of up to 2 ms, and nonces that start with ab cd 01.
  const std::string pattern = "GgQIARACIgoIAyoGYWJjZDAx";
  const std::string seeded = "CAcQARoCCAA=";
  const std::vector<Row> rows = {
      {"defaults", 1, nlohmann::json::object(), true},
      {"port range, no-wait handshake", 3, {{"handshake-mode", "HANDSHAKE_NO_WAIT"}}},
      {"multiplexing off", 1, {{"multiplexing", "MULTIPLEXING_OFF"}}},
      {"multiplexing low", 1, {{"multiplexing", "MULTIPLEXING_LOW"}}},
      {"multiplexing middle", 1, {{"multiplexing", "MULTIPLEXING_MIDDLE"}}},
      {"multiplexing high, standard handshake",
       1,
       {{"multiplexing", "MULTIPLEXING_HIGH"}, {"handshake-mode", "HANDSHAKE_STANDARD"}}},
      {"traffic patterns both ways",
       1,
       {{"traffic-pattern", pattern}},
       false,
       {{"traffic-pattern", pattern}, {"user-hint-is-mandatory", true}}},
      {"UDP", 1, {{"transport", "UDP"}}, true, {{"transport", "UDP"}}},
      {"UDP, port range, multiplexing high, no-wait handshake",
       3,
       {{"transport", "UDP"},
        {"multiplexing", "MULTIPLEXING_HIGH"},
        {"handshake-mode", "HANDSHAKE_NO_WAIT"}},
       false,
       {{"transport", "UDP"}}},
      {"UDP, multiplexing off, traffic patterns",
       1,
       {{"transport", "UDP"}, {"multiplexing", "MULTIPLEXING_OFF"}, {"traffic-pattern", pattern}},
       false,
       {{"transport", "UDP"}, {"traffic-pattern", pattern}}},
      // Seed 7 with everything unlocked but fragments (their waits would slow the table).
      {"seeded patterns, TCP",
       1,
       {{"traffic-pattern", seeded}},
       false,
       {{"traffic-pattern", seeded}}},
      {"seeded patterns, UDP",
       1,
       {{"transport", "UDP"}, {"traffic-pattern", seeded}},
       false,
       {{"transport", "UDP"}, {"traffic-pattern", seeded}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const uint16_t first = ConsecutivePorts(row.ports);
    ASSERT_NE(first, 0);
    const std::string last = std::to_string(first + row.ports - 1);
    const std::string range = std::to_string(first) + "-" + last;
    ASSERT_TRUE(StartServer(row.ports == 1 ? std::to_string(first) : range, row.server));
    nlohmann::json node = Node(row.client);
    if (row.ports == 1) {
      node["port"] = first;
    } else {
      node["port-range"] = range;
    }
    auto proxy = testing::MustParse(utils::Value::parse(node.dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    RouteThrough(proxy);
    const std::string& body = row.bigBody ? big : small;
    // A range spreads its connections over the ports: several fetches reach more than one.
    for (int i = 0; i < row.ports; ++i) {
      auto ran = route.Curl({(*origin)->Url(row.bigBody ? "/big.bin" : "/small.bin")}, 120s);
      ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out.size();
      EXPECT_TRUE(ran.out == body) << ran.out.size();
    }
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                       "+short", "+tries=3", "+time=2", "mi.test"},
                                      "", 30s);
    EXPECT_EQ(answer.out, "192.0.2.27\n");
  }
}

// A session opened by hand, for the tests that speak to the server below the adapter.
Task<Result<std::unique_ptr<net::Conn>>> OpenRaw(uint16_t port, std::string user,
                                                 std::string password) {
  net::PlatformDialer dialer;
  auto raw = co_await dialer.DialContext(context::Background(), "tcp",
                                         "127.0.0.1:" + std::to_string(port));
  if (!raw) co_return Fail(raw.error());
  (void)(*raw)->SetReadDeadline(net::DeadlineAfter(15s));
  co_return co_await ::tessik::mieru::OpenClientSession(
      std::move(*raw), user, password, ::tessik::mieru::HandshakeMode::Standard, kNoPattern);
}

// What the stream gives until it ends, or the first error's text after "|".
Task<std::string> Drain(net::Conn& conn) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return got + "|" + n.error().Text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(MieruServerTest, RefusalsUnknownCommandsAndBrokenFrames) {
  const uint16_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(StartServer(std::to_string(port)));
  auto run = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // A wrong password opens nothing: the server closes without an answer.
    auto wrong = co_await OpenRaw(port, "bob", "pw-a");
    out.push_back(wrong ? "opened" : "refused");
    // BIND gets the success reply, then the end of the session.
    auto bind = co_await OpenRaw(port, "alice", "pw-a");
    if (!bind) co_return std::vector<std::string>{"open: " + bind.error().Text()};
    (void)co_await ::tessik::mieru::WriteRequest(**bind, socks5::CmdBind,
                                                 socks5::ParseAddr("a.test:80"));
    out.push_back(co_await Drain(**bind));
    // A UDP frame longer than the association's buffer ends the association.
    auto udp = co_await OpenRaw(port, "alice", "pw-a");
    if (!udp) co_return std::vector<std::string>{"open: " + udp.error().Text()};
    (void)co_await ::tessik::mieru::WriteRequest(**udp, socks5::CmdUDPAssociate,
                                                 socks5::ParseAddr("127.0.0.1:53"));
    auto reply = co_await ::tessik::mieru::ReadReply(**udp);
    out.push_back(reply ? "replied" : reply.error().Text());
    std::vector<uint8_t> frame = {0x00, 0x40, 0x01};  // 16385 bytes announced
    frame.resize(frame.size() + 16385 + 1, 0);
    frame.back() = 0xFF;
    (void)co_await (*udp)->Write(frame);
    out.push_back(co_await Drain(**udp));
    // Three sessions on one connection, each answered on its own.
    net::PlatformDialer dialer;
    auto raw = co_await dialer.DialContext(context::Background(), "tcp",
                                           "127.0.0.1:" + std::to_string(port));
    if (!raw) co_return std::vector<std::string>{"dial: " + raw.error().Text()};
    const auto key = ::tessik::mieru::KeyAt(::tessik::mieru::HashPassword("pw-b", "bob"),
                                            std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    auto shared = ::tessik::mieru::Underlay::Client(std::move(*raw), key, "bob",
                                                    co_await asio::this_coro::executor);
    std::vector<std::unique_ptr<net::Conn>> sessions;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await shared->Open(::tessik::mieru::HandshakeMode::Standard);
      if (!s) co_return std::vector<std::string>{"open: " + s.error().Text()};
      sessions.push_back(std::move(*s));
    }
    out.push_back(std::to_string(shared->Sessions()));
    for (auto& s : sessions) {
      (void)s->SetReadDeadline(net::DeadlineAfter(15s));
      (void)co_await ::tessik::mieru::WriteRequest(*s, socks5::CmdBind,
                                                   socks5::ParseAddr("a.test:80"));
      out.push_back(co_await Drain(*s));
    }
    co_return out;
  };
  const auto got = BlockOn(Workers::Default().Next(), run());
  ASSERT_EQ(got.size(), 8u) << got.back();
  EXPECT_EQ(got[0], "refused");
  const std::string reply(reinterpret_cast<const char*>(::tessik::mieru::SuccessReply().data()),
                          ::tessik::mieru::SuccessReply().size());
  EXPECT_EQ(got[1].substr(0, got[1].find('|') == std::string::npos ? 0 : got[1].find('|')), reply);
  EXPECT_EQ(got[1].substr(got[1].find('|') + 1).find("timeout"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "replied");
  EXPECT_EQ(got[3].rfind("|", 0), 0u) << got[3];  // no byte answers the broken frame
  EXPECT_EQ(got[3].find("timeout"), std::string::npos) << got[3];
  EXPECT_EQ(got[4], "3");
  for (size_t i = 5; i < got.size(); ++i) EXPECT_EQ(got[i], got[1]) << i;
}

// A UDP entry binds its ports on its own "listen" address only, as a TCP one does.
TEST_F(MieruServerTest, UdpBindsTheListenAddressOnly) {
  const uint16_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(StartServer(std::to_string(port), {{"transport", "UDP"}}));
  ASSERT_EQ(listeners_.size(), 1u);
  EXPECT_EQ(listeners_[0]->RawAddress(), "127.0.0.1:" + std::to_string(port));
  // The port is taken on 127.0.0.1 and free on the rest of the loopback network.
  auto bindable = [&](const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_FALSE(bindable("127.0.0.1"));
  EXPECT_TRUE(bindable("127.0.0.2"));
}

TEST_F(MieruServerTest, HintsAndTheListenAddress) {
  const uint16_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(StartServer(std::to_string(port), {{"user-hint-is-mandatory", true}}));
  // Only 127.0.0.1 listens: the rest of the loopback network refuses the port.
  ASSERT_EQ(listeners_.size(), 1u);
  EXPECT_EQ(listeners_[0]->RawAddress(), "127.0.0.1:" + std::to_string(port));
  auto reach = [&](std::string host) -> Task<std::string> {
    net::PlatformDialer dialer;
    auto c = co_await dialer.DialContext(context::Background(), "tcp",
                                         host + ":" + std::to_string(port));
    if (!c) co_return c.error().Text();
    (void)(*c)->Close();
    co_return "";
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), reach("127.0.0.1")), "");
  EXPECT_NE(BlockOn(Workers::Default().Next(), reach("127.0.0.2")), "");
  // Our client always sends the hint, so a mandatory one still lets it in.
  auto proxy = testing::MustParse(utils::Value::parse(Node({{"port", port}}).dump()));
  ASSERT_TRUE(proxy);
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  (*origin)->Write("x.txt", "hinted\n");
  testing::AdapterRoute route(proxy);
  RouteThrough(proxy);
  auto ran = route.Curl({(*origin)->Url("/x.txt")});
  EXPECT_EQ(ran.out, "hinted\n");
}

// The multiplexing levels: off gives each connection its own TCP connection, the others put
// connections that are open at once on one, up to the level's count.
TEST_F(MieruServerTest, MultiplexingLevelsShareConnections) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  (*origin)->Write("m.txt", "shared\n");
  const std::string url = (*origin)->Url("/m.txt");
  const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
  const uint16_t originPort =
      static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  const uint16_t port = testing::FreeLoopbackPort();
  ASSERT_TRUE(StartServer(std::to_string(port)));
  const uint16_t udpPort = testing::FreeLoopbackPort();
  ASSERT_TRUE(StartServer(std::to_string(udpPort), {{"transport", "UDP"}}));
  struct Row {
    std::string level;
    size_t distinct;  // TCP connections (or UDP sockets) under 6 open connections
    std::string transport = "TCP";
  };
  for (const Row& row :
       {Row{"MULTIPLEXING_OFF", 6}, Row{"MULTIPLEXING_LOW", 2}, Row{"MULTIPLEXING_HIGH", 1},
        Row{"MULTIPLEXING_OFF", 6, "UDP"}, Row{"MULTIPLEXING_MIDDLE", 1, "UDP"}}) {
    SCOPED_TRACE(row.level + " " + row.transport);
    auto proxy = testing::MustParse(
        utils::Value::parse(Node({{"port", row.transport == "UDP" ? udpPort : port},
                                  {"multiplexing", row.level},
                                  {"transport", row.transport}})
                                .dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    RouteThrough(proxy);
    auto run = [&]() -> Task<std::string> {
      std::vector<std::unique_ptr<constant::Conn>> open;
      std::set<std::string> locals;
      for (int i = 0; i < 6; ++i) {
        auto c = co_await proxy->DialContext(context::Background(),
                                             testing::Destination("127.0.0.1", originPort));
        if (!c) co_return c.error().Text();
        locals.insert((*c)->LocalAddr().String());
        open.push_back(std::move(*c));
      }
      // Every one of them still carries its own exchange.
      std::string bodies;
      for (auto& c : open) {
        const std::string req = "GET /m.txt HTTP/1.0\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        (void)c->SetReadDeadline(net::DeadlineAfter(15s));
        std::string got = co_await Drain(*c);
        bodies += got.substr(0, got.find('|')).ends_with("shared\n") ? "y" : "n";
        (void)c->Close();
      }
      co_return std::to_string(locals.size()) + " " + bodies;
    };
    EXPECT_EQ(BlockOn(Workers::Default().Next(), run()), std::to_string(row.distinct) + " yyyyyy");
  }

  // Closing the adapter ends the connections still open through it; the next dial opens anew.
  auto proxy = testing::MustParse(utils::Value::parse(Node({{"port", port}}).dump()));
  ASSERT_TRUE(proxy);
  testing::AdapterRoute route(proxy);
  RouteThrough(proxy);
  auto closing = [&]() -> Task<std::string> {
    auto c = co_await proxy->DialContext(context::Background(),
                                         testing::Destination("127.0.0.1", originPort));
    if (!c) co_return c.error().Text();
    (void)proxy->Adapter()->Close();
    (void)(*c)->SetReadDeadline(net::DeadlineAfter(15s));
    std::string ended = co_await Drain(**c);
    (void)(*c)->Close();
    auto again = co_await proxy->DialContext(context::Background(),
                                             testing::Destination("127.0.0.1", originPort));
    if (!again) co_return again.error().Text();
    (void)(*again)->Close();
    co_return ended;
  };
  const std::string ended = BlockOn(Workers::Default().Next(), closing());
  EXPECT_EQ(ended.rfind("|", 0), 0u) << ended;
  EXPECT_EQ(ended.find("timeout"), std::string::npos) << ended;
}

TEST(MieruOptionTest, NodeChecksInOrder) {
  struct Case {
    nlohmann::json change;
    std::string err;
  };
  const std::string prefix =
      "failed to build mieru client config: failed to validate mieru option: ";
  const std::vector<Case> cases = {
      {{{"name", ""}}, "name is empty"},
      {{{"server", ""}}, "server is empty"},
      {{{"port", 0}}, "either port or port-range must be set"},
      {{{"port-range", "2000-2010"}}, "port and port-range cannot be set at the same time"},
      {{{"port", 70000}}, "port must be between 1 and 65535"},
      {{{"port", 0}, {"port-range", "2000"}}, "invalid port-range format"},
      {{{"port", 0}, {"port-range", "a-b"}}, "invalid port-range format"},
      {{{"port", 0}, {"port-range", "0-10"}}, "begin port must be between 1 and 65535"},
      {{{"port", 0}, {"port-range", "10-70000"}}, "end port must be between 1 and 65535"},
      {{{"port", 0}, {"port-range", "2010-2000"}},
       "begin port must be less than or equal to end port"},
      {{{"transport", "tcp"}}, "transport must be TCP or UDP"},
      {{{"username", ""}}, "username is empty"},
      {{{"password", ""}}, "password is empty"},
      {{{"multiplexing", "high"}}, "invalid multiplexing level: high"},
      {{{"handshake-mode", "fast"}}, "invalid handshake mode: fast"},
      {{{"traffic-pattern", "KAE="}}, "invalid traffic pattern \"KAE=\": field 5 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    nlohmann::json node = {{"type", "mieru"}, {"name", "m"},        {"server", "127.0.0.1"},
                           {"port", 2000},    {"transport", "TCP"}, {"username", "u"},
                           {"password", "p"}};
    node.update(c.change);
    auto proxy = adapter::ParseProxy(utils::Value::parse(node.dump()), {});
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().Text(), prefix + c.err);
  }

  outbound::MieruOption o;
  o.Name = "m";
  o.Server = "2001:db8::1";
  o.PortRange = "2000-2010";
  o.Transport = "UDP";
  o.UserName = "u";
  o.Password = "p";
  o.Multiplexing = "MULTIPLEXING_HIGH";
  auto m = outbound::NewMieru(o);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:2000");
  EXPECT_TRUE((*m)->Config().serverIsIP);
  EXPECT_EQ((*m)->Config().portRange, "2000-2010");
  EXPECT_EQ((*m)->Config().multiplexing, 4);
  EXPECT_TRUE((*m)->SupportUOT());
  EXPECT_FALSE((*m)->SupportUDP());
}

TEST(MieruOptionTest, ServerChecksAndBindings) {
  struct Case {
    std::string entry;  // inside {...}
    std::string err;
  };
  const std::string prefix = "failed to build mieru server config: ";
  const std::string validate = prefix + "failed to validate mieru option: ";
  const std::vector<Case> cases = {
      {R"("port":"2000","transport":"tcp","users":{"u":"p"})",
       validate + "transport must be TCP or UDP"},
      {R"("port":"2000","transport":"TCP","users":{})", validate + "users is empty"},
      {R"("port":"2000","transport":"TCP","users":{"u":""})", validate + "password is empty"},
      {R"("port":"2000","transport":"TCP","users":{"":"p"})", validate + "username is empty"},
      {R"("port":"2000","transport":"TCP","users":{"u":"p"},"traffic-pattern":"x")",
       validate + "failed to decode traffic pattern \"x\": illegal base64 data at input byte 0"},
      {R"("transport":"TCP","users":{"u":"p"})", prefix + "port is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto l = ParseListener(
        utils::Value::parse(R"({"type":"mieru","name":"m","listen":"127.0.0.1",)" + c.entry + "}"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.err);
  }
  inbound::MieruOption o;
  o.Base.NameStr = "m";
  o.Base.Port = "2000-2010,2020";
  o.Transport = "UDP";
  o.Users = {{"u", "p"}};
  auto m = inbound::NewMieru(o);
  ASSERT_TRUE(m) << m.error().Text();
  const auto& bindings = (*m)->ServerConfig().bindings;
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0], (mieru::PortBinding{"2000-2010", "UDP"}));
  EXPECT_EQ(bindings[1], (mieru::PortBinding{"2020", "UDP"}));
  EXPECT_FALSE((*m)->ServerConfig().userHintIsMandatory.has_value());
  EXPECT_TRUE((*m)->Close());  // never started
}

// A client's recorded first segments sent again: refused while the time stamp would still
// pass, and refused by its key once the cache has let them go.
TEST(MieruWireTest, AReplayedFirstSegmentIsRefused) {
  namespace mt = ::tessik::mieru;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto record = [&]() -> Task<std::string> {
    auto* fake = new testing::FakeConn();
    std::unique_ptr<net::Conn> owned(fake);
    auto s = co_await mt::OpenClientSession(std::move(owned), "bob", "pw-b",
                                            mt::HandshakeMode::NoWait, kNoPattern);
    if (!s) co_return "";
    std::string written = fake->written;
    (void)(*s)->Close();
    co_return written;
  };
  const std::string recorded = BlockOn(Workers::Default().Next(), record());
  ASSERT_FALSE(recorded.empty());
  const std::vector<mt::ServerUser> users = {{"bob", mt::HashPassword("pw-b", "bob")}};
  mt::ReplayCache cache;
  auto serve = [&](int64_t at) -> Task<std::string> {
    auto fake = std::make_unique<testing::FakeConn>();
    fake->Push(recorded);
    fake->Push(ErrEOF());
    auto st = co_await mt::ServeServerUnderlay(
        std::move(fake), users, false, cache, at,
        [](std::unique_ptr<net::Conn> c, std::string) { (void)c->Close(); }, kNoPattern);
    co_return st ? "accepted" : st.error().Text();
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), serve(now)), "accepted");
  EXPECT_EQ(BlockOn(Workers::Default().Next(), serve(now + 60)), "mieru replayed segment");
  EXPECT_EQ(cache.Size(), 1u);
  // By the time the entry is gone, the segment's key slot has passed too.
  EXPECT_EQ(BlockOn(Workers::Default().Next(), serve(now + 8 * 60)), "no user matches");

  // A full cache lets its oldest entry go first.
  mt::ReplayCache small(2);
  const std::array<uint8_t, 1> a{1}, b{2}, c{3};
  EXPECT_TRUE(small.Admit(a, now));
  EXPECT_TRUE(small.Admit(b, now));
  EXPECT_FALSE(small.Admit(a, now));
  EXPECT_TRUE(small.Admit(c, now));
  EXPECT_TRUE(small.Admit(a, now));
  EXPECT_FALSE(small.Admit(c, now));
}

// The scripts that read our bytes from the description alone need python3-pycryptodome.
const char* const kPython = "/usr/bin/python3";
bool HasPycryptodome() {
  return std::system((std::string(kPython) + " -c 'import Cryptodome' 2>/dev/null").c_str()) == 0;
}

// The client's first two segments (the open request and the SOCKS5 request in a data segment),
// opened by a script that knows only the published description.
TEST(MieruWireTest, AnIndependentReaderOpensTheFirstSegments) {
  if (!HasPycryptodome()) GTEST_SKIP() << "python3-pycryptodome missing";
  const int64_t now = ::tessik::mieru::UnixSeconds();
  auto first = [&](const ::tessik::mieru::TrafficPattern& pattern) -> Task<std::string> {
    auto* fake = new testing::FakeConn();
    std::unique_ptr<net::Conn> owned(fake);
    auto s = co_await ::tessik::mieru::OpenClientSession(
        std::move(owned), "carol", "secret", ::tessik::mieru::HandshakeMode::NoWait, pattern);
    if (!s) co_return s.error().Text();
    auto st = co_await ::tessik::mieru::WriteRequest(**s, socks5::CmdConnect,
                                                     socks5::ParseAddr("example.test:443"));
    if (!st) co_return st.error().Text();
    std::string written = fake->written;
    (void)(*s)->Close();
    co_return written;
  };
  // No pattern, then fragments and a fixed nonce start (ab cd 01), which keeps the hint.
  auto fixed = ::tessik::mieru::DecodeTrafficPattern("GgQIARACIgoIAyoGYWJjZDAx");
  ASSERT_TRUE(fixed);
  const std::array<const ::tessik::mieru::TrafficPattern*, 2> patterns = {&kNoPattern, &*fixed};
  for (const auto* pattern : patterns) {
    SCOPED_TRACE(pattern->features.size());
    const std::string bytes = BlockOn(Workers::Default().Next(), first(*pattern));
    auto ran = testing::RunBounded(
        {kPython, "-B", TESSIK_ENGINE_DIR "/transport/mieru/testdata/first_segments.py", "carol",
         "secret", std::to_string(now)},
        bytes, 30s, true);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    // The open request, then the request to example.test:443.
    EXPECT_NE(ran.out.find("hint ok\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("2 session="), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("6 session=", 0), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("payload=050100030c6578616d706c652e7465737401bb"), std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("nonce=abcd01") == 0, pattern == patterns[1]) << ran.out;
  }
}

// A socket that keeps what is sent on it and never receives.
class RecordingPacketConn final : public net::PacketConn {
 public:
  explicit RecordingPacketConn(std::shared_ptr<std::vector<std::string>> sent)
      : sent_(std::move(sent)) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    (void)co_await closed_.Receive();
    co_return Fail(ErrNetClosing());
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    sent_->emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return bytes.size();
  }
  Status Close() override {
    closed_.Close();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<std::vector<std::string>> sent_;
  sync::Channel<uint8_t> closed_{1};
};

// Over UDP: the open request and the SOCKS5 request, each a datagram of its own.
TEST(MieruWireTest, AnIndependentReaderOpensTheFirstDatagrams) {
  if (!HasPycryptodome()) GTEST_SKIP() << "python3-pycryptodome missing";
  const int64_t now = ::tessik::mieru::UnixSeconds();
  auto sent = std::make_shared<std::vector<std::string>>();
  auto first = [&]() -> Task<std::string> {
    auto s = co_await ::tessik::mieru::OpenClientPacketSession(
        std::make_unique<RecordingPacketConn>(sent),
        net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 9), "carol", "secret",
        ::tessik::mieru::HandshakeMode::NoWait, kNoPattern);
    if (!s) co_return s.error().Text();
    auto st = co_await ::tessik::mieru::WriteRequest(**s, socks5::CmdConnect,
                                                     socks5::ParseAddr("example.test:443"));
    if (!st) co_return st.error().Text();
    // The socket's writer sends on the underlay's worker: wait for both, bounded.
    for (int i = 0; i < 500 && sent->size() < 2; ++i) (void)co_await SleepFor(10ms);
    std::string framed;
    for (size_t i = 0; i < std::min<size_t>(2, sent->size()); ++i) {
      const auto& d = (*sent)[i];
      framed.push_back(static_cast<char>(d.size() >> 8));
      framed.push_back(static_cast<char>(d.size() & 0xff));
      framed += d;
    }
    (void)(*s)->Close();
    co_return framed;
  };
  const std::string bytes = BlockOn(Workers::Default().Next(), first());
  auto ran = testing::RunBounded(
      {kPython, "-B", TESSIK_ENGINE_DIR "/transport/mieru/testdata/first_datagrams.py", "carol",
       "secret", std::to_string(now)},
      bytes, 30s, true);
  ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
  EXPECT_NE(ran.out.find("hint ok\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("2 session="), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(" seq=0 payload=\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("6 session="), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("seq=1 payload=050100030c6578616d706c652e7465737401bb"), std::string::npos)
      << ran.out;
}

}  // namespace
}  // namespace tessik::listener::mieru_e2e_test
