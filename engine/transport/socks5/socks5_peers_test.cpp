// The SOCKS handshakes against real peers on loopback: curl through the engine's SOCKS listener
// (our server side), microsocks and dante (our client side).

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/auth/auth.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "rules/parser.h"
#include "testing/echo_peers.h"
#include "testing/listener_front.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/tunnel_front.h"
#include "testing/wait.h"
#include "transport/socks5/socks5.h"
#include "tunnel/tunnel.h"

namespace tessik::socks5 {
namespace {

namespace asio = boost::asio;

class SocksFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel::UpdateProxies(testing::BuiltInProxies(), {});
    auto match = rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
    ASSERT_TRUE(match) << match.error().Text();
    tunnel::UpdateRules({*match}, {}, {});
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
    ASSERT_TRUE(trie->Insert("web.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
    tunnel::OnRunning();
  }
  void TearDown() override {
    tunnel::OnSuspend();
    resolver::SetConfiguredHosts(nullptr);
  }
};

TEST_F(SocksFrontTest, CurlReachesTheOriginInEveryDialect) {
  auto curl = testing::FindProgram("curl");
  auto python = testing::FindProgram("python3");
  if (!curl || !python) GTEST_SKIP() << "curl or python3 missing";
  testing::TempDir dir;
  std::string body(50000, 'b');
  dir.Write("page.txt", body);
  uint16_t webPort = testing::FreeLoopbackPort();
  auto server = testing::PeerProcess::Start({*python, "-m", "http.server", "--bind", "127.0.0.1",
                                             "--directory", dir.path(), std::to_string(webPort)},
                                            dir.path() + "/http.log");
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->WaitAccepting(webPort));

  auto users = auth::NewAuthenticator({{"user", "secret"}});
  auto open = testing::ListenerFront::Socks();
  auto guarded = testing::ListenerFront::Socks(users);
  auto fetch = [&](const testing::ListenerFront& front, std::vector<std::string> how,
                   const std::string& host) {
    std::vector<std::string> argv = {*curl, "-s", "--max-time", "10"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back("127.0.0.1:" + std::to_string(front.Port()));
    argv.push_back("http://" + host + ":" + std::to_string(webPort) + "/page.txt");
    std::string out;
    testing::RunProgram(argv, &out);
    return out;
  };
  EXPECT_EQ(fetch(*open, {"--socks5-hostname"}, "web.test"), body);
  EXPECT_EQ(fetch(*open, {"--socks4"}, "127.0.0.1"), body);
  EXPECT_EQ(fetch(*open, {"--socks4a"}, "web.test"), body);
  EXPECT_EQ(fetch(*guarded, {"--proxy-user", "user:secret", "--socks5"}, "127.0.0.1"), body);
  EXPECT_EQ(fetch(*guarded, {"--proxy-user", "user:wrong", "--socks5"}, "127.0.0.1"), "");
}

// A connection to 127.0.0.1:port run by the calling test on a private io_context.
struct Dialed {
  asio::io_context io;
  std::unique_ptr<net::Conn> conn;
  explicit Dialed(uint16_t port) : conn(testing::DialLoopback(io, port)) {}
};

// Runs the client handshake to `target` and, when it succeeds, echoes `payload` through.
Result<std::string> HandshakeAndEcho(uint16_t proxyPort, const std::string& target,
                                     const User* user, const std::string& payload) {
  Dialed d(proxyPort);
  if (!d.conn) return Fail(Error::New("proxy not reachable"));
  return testing::RunTask(d.io, [&]() -> Task<Result<std::string>> {
    auto bound = co_await ClientHandshake(*d.conn, ParseAddr(target), CmdConnect, user);
    if (!bound) co_return Fail(bound.error());
    auto w = co_await d.conn->Write(
        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!w) co_return Fail(w.error());
    std::string back(payload.size(), '\0');
    auto r = co_await net::ReadFull(
        *d.conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    if (!r) co_return Fail(r.error());
    co_return back;
  }());
}

TEST(Socks5Peers, MicrosocksWithUserAndPassword) {
  auto microsocks = testing::FindProgram("microsocks");
  if (!microsocks) GTEST_SKIP() << "microsocks missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  uint16_t port = testing::FreeLoopbackPort();
  auto peer = testing::PeerProcess::Start(
      {*microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "secret"},
      dir.path() + "/microsocks.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE((*peer)->WaitAccepting(port));
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  const User right{"user", "secret"};
  const User wrong{"user", "nope"};
  auto echoed = HandshakeAndEcho(port, target, &right, "hello through microsocks");
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "hello through microsocks");
  auto rejected = HandshakeAndEcho(port, target, &wrong, "x");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), "rejected username/password");
  auto none = HandshakeAndEcho(port, target, nullptr, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "SOCKS need auth");
}

class Dante {
 public:
  static Result<std::unique_ptr<Dante>> Start(const testing::TempDir& dir) {
    auto danted = testing::FindProgram("danted");
    if (!danted) return Fail(Error::New("danted missing"));
    auto d = std::make_unique<Dante>();
    d->port = testing::FreeLoopbackPort();
    std::ofstream conf(dir.path() + "/danted.conf");
    conf << "logoutput: " << dir.path() << "/danted.out\n"
         << "internal: 127.0.0.1 port = " << d->port << "\n"
         << "external: 127.0.0.1\n"
         << "socksmethod: none\nclientmethod: none\n"
         << "user.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
         << "command: connect udpassociate udpreply }\n";
    conf.close();
    auto peer = testing::PeerProcess::Start(
        {*danted, "-f", dir.path() + "/danted.conf", "-p", dir.path() + "/danted.pid", "-N", "1"},
        dir.path() + "/danted.log");
    if (!peer) return Fail(peer.error());
    d->process = std::move(*peer);
    if (auto st = d->process->WaitAccepting(d->port); !st) return Fail(st.error());
    return d;
  }
  std::unique_ptr<testing::PeerProcess> process;
  uint16_t port = 0;
};

TEST(Socks5Peers, DanteRefusalAndUdpAssociate) {
  if (!testing::FindProgram("socat")) GTEST_SKIP() << "socat missing";
  testing::TempDir dir;
  auto dante = Dante::Start(dir);
  if (!dante) GTEST_SKIP() << dante.error().Text();

  // A port that nobody listens on: dante answers with its reply code 5.
  uint16_t closed = testing::FreeLoopbackPort();
  auto refused =
      HandshakeAndEcho((*dante)->port, "127.0.0.1:" + std::to_string(closed), nullptr, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "SOCKS error: 5");
  EXPECT_EQ(SocksErrorCode(refused.error()), 5);

  uint16_t echoPort = testing::FreeLoopbackPort();
  testing::SimpleProcess echo(
      {"socat", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"});
  Dialed d((*dante)->port);
  ASSERT_TRUE(d.conn);
  asio::ip::udp::socket udp(d.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto local = udp.local_endpoint();
  auto relay = testing::RunTask(
      d.io, ClientHandshake(*d.conn, AddrFromStdAddrPort(net::IpAddr::V4Loopback(), local.port()),
                            CmdUDPAssociate, nullptr));
  ASSERT_TRUE(relay) << relay.error().Text();
  net::Addr relayAddr = relay->UDPAddr();
  ASSERT_TRUE(relayAddr.IsValid()) << relay->String();
  auto datagram = EncodeUDPPacket(ParseAddr("127.0.0.1:" + std::to_string(echoPort)),
                                  std::vector<uint8_t>{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(datagram);
  asio::ip::udp::endpoint to(asio::ip::make_address(relayAddr.Ip().String()), relayAddr.Port());
  std::vector<uint8_t> in(2048);
  bool answered = testing::WaitUntil(
      [&] {
        // socat may still be starting: send again until an answer comes.
        udp.send_to(asio::buffer(*datagram), to);
        size_t n = 0;
        for (int i = 0; i < 20 && n == 0; ++i) {
          boost::system::error_code ec;
          if (udp.available(ec) > 0) n = udp.receive(asio::buffer(in));
          if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (n == 0) return false;
        in.resize(n);
        return true;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(answered) << (*dante)->process->Log();
  auto reply = DecodeUDPPacket(in);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->addr.String(), "127.0.0.1:" + std::to_string(echoPort));
  EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), "ping");
}

}  // namespace
}  // namespace tessik::socks5
