// Every method our Shadowsocks adapter and our primary server share, end to end on loopback:
// 10 MiB through curl and a DNS answer through the UDP side; the 2022 methods also against an
// independent stand-in written in Python from the published specification, and replays of a
// first flight.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "adapter/inbound/addition.h"
#include "common/base64/base64.h"
#include "listener/shadowsocks/server.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::server_methods_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

std::string Pattern(size_t n) {
  std::mt19937 rng(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return base64::Encode(k);
}

// The server on a free port; its connections go straight out (not back into the route).
Result<std::unique_ptr<constant::MultiAddrListener>> StartServer(const std::string& method,
                                                                 const std::string& password,
                                                                 uint16_t& port) {
  port = testing::FreeLoopbackPort();
  config::ShadowsocksServer config;
  config.Enable = true;
  config.Listen = "127.0.0.1:" + std::to_string(port);
  config.Cipher = method;
  config.Password = password;
  config.Udp = true;
  return sing_shadowsocks::New(
      config, testing::DefaultTunnel(),
      {tessik::inbound::WithInName("ss-2022-test"), tessik::inbound::WithSpecialProxy("DIRECT")});
}

nlohmann::ordered_json Proxy(uint16_t port, const std::string& cipher,
                             const std::string& password) {
  return {{"type", "ss"}, {"name", "ss"},     {"server", "127.0.0.1"},
          {"port", port}, {"cipher", cipher}, {"password", password},
          {"udp", true}};
}

TEST(ShadowsocksMethodsE2ETest, OurClientAndServerCarryTenMiBAndDnsWithEveryMethod) {
  auto dig = testing::FindProgram("dig");
  if (!dig || !testing::FindProgram("curl")) GTEST_SKIP() << "dig or curl missing";
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/ss2022.test/10.2.3.4"}, why);
  if (!dns) GTEST_SKIP() << why;
  const std::string body = Pattern(10 << 20);
  (*origin)->Write("big.bin", body);
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  // keySize 0: a password, not a key.
  struct Case {
    std::string method;
    size_t keySize;
  } cases[] = {
      {"none", 0},
      {"aes-128-gcm", 0},
      {"aes-192-gcm", 0},
      {"aes-256-gcm", 0},
      {"aes-128-ccm", 0},
      {"aes-192-ccm", 0},
      {"aes-256-ccm", 0},
      {"chacha20-ietf-poly1305", 0},
      {"xchacha20-ietf-poly1305", 0},
      {"xchacha8-ietf-poly1305", 0},
      {"chacha8-ietf-poly1305", 0},
      {"aes-128-gcm-siv", 0},
      {"aes-256-gcm-siv", 0},
      {"aegis-128l", 0},
      {"aegis-256", 0},
      {"ascon128", 0},
      {"ascon128a", 0},
      {"lea-128-gcm", 0},
      {"lea-192-gcm", 0},
      {"lea-256-gcm", 0},
      {"rabbit128-poly1305", 0},
      {"aes-128-ctr", 0},
      {"aes-192-ctr", 0},
      {"aes-256-ctr", 0},
      {"aes-128-cfb", 0},
      {"aes-192-cfb", 0},
      {"aes-256-cfb", 0},
      {"rc4-md5", 0},
      {"chacha20-ietf", 0},
      {"xchacha20", 0},
      {"chacha20", 0},
      {"2022-blake3-aes-128-gcm", 16},
      {"2022-blake3-aes-256-gcm", 32},
      {"2022-blake3-aes-128-ccm", 16},
      {"2022-blake3-aes-256-ccm", 32},
      {"2022-blake3-chacha20-poly1305", 32},
      {"2022-blake3-chacha8-poly1305", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string key = c.keySize == 0
                                ? "table password"
                                : Key(c.keySize, static_cast<uint8_t>(c.keySize + c.method.size()));
    uint16_t port = 0;
    auto server = StartServer(c.method, key, port);
    ASSERT_TRUE(server) << server.error().Text();
    testing::AdapterRoute route(
        testing::MustParse(utils::Value::parse(Proxy(port, c.method, key).dump())));
    auto ran = route.Curl({(*origin)->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.status;
    EXPECT_TRUE(ran.out == body) << ran.out.size();
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer =
        testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()), "-b", client,
                             "+short", "+tries=3", "+time=2", "ss2022.test"},
                            "", 30s);
    EXPECT_EQ(answer.out, "10.2.3.4\n");
    (void)(*server)->Close();
  }
}

// A client holding another key never reaches the origin.
TEST(Shadowsocks2022E2ETest, AnotherKeyNeverReachesTheOrigin) {
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  (*origin)->Write("index.html", "hello\n");
  uint16_t port = 0;
  auto server = StartServer("2022-blake3-aes-128-gcm", Key(16, 1), port);
  ASSERT_TRUE(server) << server.error().Text();
  testing::AdapterRoute route(testing::MustParse(
      utils::Value::parse(Proxy(port, "2022-blake3-aes-128-gcm", Key(16, 2)).dump())));
  auto ran = route.Curl({"--max-time", "4", (*origin)->Url("/index.html")}, 60s);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_TRUE((*origin)->Requests().empty());
  (void)(*server)->Close();
}

// Debian's interpreter, whose packages the set-up installs (a PATH python3 may lack them).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kStandIn =
    TESSIK_ENGINE_DIR "/transport/shadowsocks/ss2022/testdata/ss2022_peer.py";

std::string StandInMissing() {
  if (!testing::FindProgram("b3sum")) return "b3sum missing";
  auto ran = testing::RunBounded(
      {kPython, "-c", "import cryptography, Cryptodome.Cipher.ChaCha20_Poly1305"}, "", 30s);
  if (!ExitedWith(ran, 0)) return "python3-cryptography or python3-pycryptodome missing";
  return "";
}

uint16_t PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

const char* const kStandInMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                       "2022-blake3-chacha20-poly1305"};

class Shadowsocks2022StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = StandInMissing(); !why.empty()) GTEST_SKIP() << why;
    auto dig = testing::FindProgram("dig");
    if (!dig || !testing::FindProgram("curl")) GTEST_SKIP() << "dig or curl missing";
    dig_ = *dig;
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    std::string why;
    auto dns = testing::DnsmasqPeer::Start({"--address=/standin.test/10.3.4.5"}, why);
    if (!dns) GTEST_SKIP() << why;
    dns_ = std::move(dns);
    body_ = Pattern(10 << 20);
    origin_->Write("big.bin", body_);
  }

  std::unique_ptr<testing::PeerProcess> StartStandIn(std::vector<std::string> args,
                                                     uint16_t& port) {
    args.insert(args.begin(), {kPython, kStandIn});
    auto process = testing::PeerProcess::Start(
        args, dir_.path() + "/standin-" + std::to_string(++peers_) + ".log");
    if (!process) return nullptr;
    auto p = (*process)->WaitForPortLine("PORT ");
    if (!p) return nullptr;
    port = *p;
    return std::move(*process);
  }

  std::string Dig(uint16_t port) {
    return testing::RunBounded({dig_, "@127.0.0.1", "-p", std::to_string(port), "+short",
                                "+tries=3", "+time=2", "standin.test"},
                               "", 30s)
        .out;
  }

  std::string dig_;
  std::string body_;
  std::unique_ptr<testing::NginxOrigin> origin_;
  std::unique_ptr<testing::DnsmasqPeer> dns_;
  testing::TempDir dir_;
  int peers_ = 0;
};

TEST_F(Shadowsocks2022StandInTest, OurClientTalksToTheStandInServer) {
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  for (const char* method : kStandInMethods) {
    SCOPED_TRACE(method);
    const std::string key =
        Key(std::string_view(method).find("128") != std::string_view::npos ? 16 : 32, 7);
    uint16_t port = 0;
    auto server = StartStandIn({"server", "--method", method, "--key", key}, port);
    ASSERT_TRUE(server);
    testing::AdapterRoute route(
        testing::MustParse(utils::Value::parse(Proxy(port, method, key).dump())));
    auto ran = route.Curl({origin_->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << server->Log();
    EXPECT_TRUE(ran.out == body_) << server->Log();
    auto front = route.UdpFront("127.0.0.1", dns_->port());
    auto answer =
        testing::RunBounded({dig_, "@127.0.0.1", "-p", std::to_string(front->Port()), "-b", client,
                             "+short", "+tries=3", "+time=2", "standin.test"},
                            "", 30s);
    EXPECT_EQ(answer.out, "10.3.4.5\n") << server->Log();
  }
}

TEST_F(Shadowsocks2022StandInTest, TheStandInClientTalksToOurServer) {
  testing::EngineTunnel tunnel;
  for (const char* method : kStandInMethods) {
    SCOPED_TRACE(method);
    const std::string key =
        Key(std::string_view(method).find("128") != std::string_view::npos ? 16 : 32, 8);
    uint16_t port = 0;
    auto server = StartServer(method, key, port);
    ASSERT_TRUE(server) << server.error().Text();
    uint16_t local = 0;
    auto standIn =
        StartStandIn({"client", "--method", method, "--key", key, "--server", std::to_string(port),
                      "--target", "127.0.0.1:" + std::to_string(PortOf(origin_->Url(""))),
                      "--udp-target", "127.0.0.1:" + std::to_string(dns_->port())},
                     local);
    ASSERT_TRUE(standIn);
    auto ran = testing::RunBounded({*testing::FindProgram("curl"), "-s",
                                    "http://127.0.0.1:" + std::to_string(local) + "/big.bin"},
                                   "", 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << standIn->Log();
    EXPECT_TRUE(ran.out == body_) << standIn->Log();
    EXPECT_EQ(Dig(local), "10.3.4.5\n") << standIn->Log();
    (void)(*server)->Close();
  }
}

// The identity header our client writes for "iPSK:uPSK" is the stand-in's for the same salt.
TEST_F(Shadowsocks2022StandInTest, IdentityHeaderMatchesTheStandIn) {
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    SCOPED_TRACE(method);
    const size_t size = std::string_view(method).find("128") != std::string_view::npos ? 16 : 32;
    const std::string keys = Key(size, 40) + ":" + Key(size, 41);
    auto m = ss2022::Method::New(method, keys, ss2022::Role::kClient);
    ASSERT_TRUE(m) << m.error().Text();
    auto fake = std::make_unique<testing::FakeConn>();
    auto* raw = fake.get();
    auto conn = (*m)->StreamConn(std::move(fake));
    auto target = socks5::ParseAddr("example.test:80");
    ASSERT_TRUE(testing::RunTask(conn->Write(target.Bytes())));
    const std::string& wire = raw->written;
    auto hex = [](std::string_view bytes) {
      std::string out;
      for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
      return out;
    };
    auto ran = testing::RunBounded({kPython, kStandIn, "eih", "--method", method, "--keys", keys,
                                    "--salt", hex(std::string_view(wire).substr(0, size))},
                                   "", 30s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(ran.out, hex(std::string_view(wire).substr(size, 16)) + "\n");
  }
}

// A first flight sent again on a new connection is refused: the origin sees one request.
TEST(Shadowsocks2022E2ETest, AReplayedFirstFlightReachesNoOrigin) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  (*origin)->Write("index.html", "hello\n");
  testing::EngineTunnel tunnel;
  const std::string key = Key(16, 9);
  uint16_t port = 0;
  auto server = StartServer("2022-blake3-aes-128-gcm", key, port);
  ASSERT_TRUE(server) << server.error().Text();
  auto m = ss2022::Method::New("2022-blake3-aes-128-gcm", key, ss2022::Role::kClient);
  ASSERT_TRUE(m);
  auto fake = std::make_unique<testing::FakeConn>();
  auto* raw = fake.get();
  auto conn = (*m)->StreamConn(std::move(fake));
  auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(PortOf((*origin)->Url(""))));
  const std::string get = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
  std::string first(reinterpret_cast<const char*>(target.data()), target.size());
  first += get;
  ASSERT_TRUE(testing::RunTask(
      conn->Write({reinterpret_cast<const uint8_t*>(first.data()), first.size()})));
  const std::string flight = raw->written;

  testing::RawClient once("127.0.0.1", port);
  ASSERT_TRUE(once.Send(flight));
  EXPECT_FALSE(once.ReadToEnd(10s).empty());
  EXPECT_EQ((*origin)->Requests().size(), 1u);
  testing::RawClient again("127.0.0.1", port);
  ASSERT_TRUE(again.Send(flight));
  EXPECT_EQ(again.ReadToEnd(10s), "");
  EXPECT_TRUE(again.Closed());
  EXPECT_EQ((*origin)->Requests().size(), 1u);
  (void)(*server)->Close();
}

}  // namespace
}  // namespace tessik::listener::server_methods_e2e_test
