// DIRECT and the reject adapters end to end: curl through the SOCKS5 test front and the tunnel
// (MATCH to the adapter under test), with nginx as the origin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <random>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "adapter/parser.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/latch.h"
#include "component/loopback/detector.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "testing/adapter_route.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/static_resolver.h"
#include "testing/wait.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::ExitedWith;

std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

constant::ProxyPtr Parse(const std::string& json) {
  return testing::MustParse(utils::Value::parse(json));
}

class DirectE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
  }
  void TearDown() override {
    resolver::SetConfiguredHosts(nullptr);
    resolver::SetConfiguredResolver(nullptr);
    resolver::SetIPv6Disabled(true);
    SetDropSleeper(nullptr);
  }
  std::unique_ptr<testing::NginxOrigin> origin_;
};

TEST_F(DirectE2ETest, FetchMatchesTheDirectFetch) {
  origin_->Write("big.bin", RandomBytes(4 << 20));
  auto directFetch =
      testing::RunBounded({*testing::FindProgram("curl"), "-s", origin_->Url("/big.bin")}, "", 30s);
  ASSERT_TRUE(ExitedWith(directFetch, 0));
  AdapterRoute route(testing::BuiltInProxies()["DIRECT"]);
  auto proxied = route.Curl({origin_->Url("/big.bin")});
  ASSERT_TRUE(ExitedWith(proxied, 0));
  EXPECT_EQ(proxied.out.size(), directFetch.out.size());
  EXPECT_TRUE(proxied.out == directFetch.out);
}

// "ip-version": "ipv6" dials a name that has both families over IPv6 only.
TEST_F(DirectE2ETest, IpVersionSixUsesTheIpv6Address) {
  resolver::SetIPv6Disabled(false);
  auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(trie->Insert("dual.test", *resolver::NewHostValue({"127.0.0.1", "::1"})));
  resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
  auto v6 = Parse(R"({"type":"direct","name":"v6","ip-version":"ipv6","dialer-proxy":"x"})");
  ASSERT_TRUE(v6);
  auto json = nlohmann::json::parse(*v6->MarshalJSON());
  EXPECT_EQ(json["dialer-proxy"], "");
  // The adapter's own dial (the tunnel would pick one of the hosts addresses itself).
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "dual.test";
  m->DstPort = origin_->port;
  auto fetch = [v6, m]() -> Task<Result<std::string>> {
    auto c = co_await v6->DialContext(context::Background(), m);
    if (!c) co_return Fail(c.error());
    std::string request = "GET /index.html HTTP/1.0\r\nHost: dual.test\r\n\r\n";
    auto w = co_await (*c)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    std::string reply;
    uint8_t buf[4096];
    while (w) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*c)->Close();
    co_return reply;
  };
  auto reply = BlockOn(Workers::Default().Next(), fetch());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE(reply->ends_with("\r\n\r\nhello\n")) << *reply;
  std::vector<std::string> from;
  testing::WaitUntil([&] {
    from.clear();
    for (const auto& r : origin_->Requests()) {
      if (r.size() == 5 && r[4] == "/index.html") from.push_back(r[2]);
    }
    return !from.empty();
  });
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0], "::1");
}

// A port front whose connections go to its own port, up to `loops` times; after that to the
// origin. Without the loopback detector the loop runs its course; with it DIRECT refuses the
// first connection that comes back from its own dial.
class SelfFront {
 public:
  SelfFront(uint16_t origin, int loops)
      : acceptor_(Workers::Default().Next(),
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    auto loop = [this, origin, loops]() -> Task<void> {
      int accepted = 0;
      for (;;) {
        auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++accepted;
        auto remote = sock.remote_endpoint();
        auto m = std::make_shared<constant::Metadata>();
        m->Type = constant::Type::TUNNEL;
        m->SrcIP = net::FromAsio(remote.address()).Unmap();
        m->SrcPort = remote.port();
        m->DstIP = net::IpAddr::V4Loopback();
        m->DstPort = accepted <= loops ? port_ : origin;
        // As an inbound that reads a request first: the bytes of a looping hop arrive only
        // once the hop before it is relayed, after its dial has returned.
        auto serve = [sock = std::move(sock), m]() mutable -> Task<void> {
          auto conn = net::BufferedConn::New(net::NewTcpConn(std::move(sock)));
          if (!co_await static_cast<net::BufferedConn&>(*conn).Peek(1)) co_return;
          co_await tunnel::HandleTCPConn(std::move(conn), m);
        };
        Spawn(acceptor_.get_executor(), std::move(serve));
      }
    };
    Spawn(acceptor_.get_executor(), std::move(loop));
  }
  ~SelfFront() {
    auto& a = acceptor_;
    BlockOn(a.get_executor(), [&a]() -> Task<void> {
      boost::system::error_code ec;
      a.close(ec);
      co_return;
    }());
  }
  uint16_t Port() const { return port_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

TEST_F(DirectE2ETest, OwnConnectionsComingBackAreRefused) {
  if (loopback::Disabled()) GTEST_SKIP() << "the detector is switched off in this process";
  testing::LogCapture logs;
  AdapterRoute route(testing::BuiltInProxies()["DIRECT"]);
  SelfFront front(origin_->port, 3);
  const std::string needle =
      "reject loopback connection to: 127.0.0.1:" + std::to_string(front.Port());
  auto ran =
      testing::RunBounded({*testing::FindProgram("curl"), "-s",
                           "http://127.0.0.1:" + std::to_string(front.Port()) + "/index.html"},
                          "", 30s);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_NE(ran.out, "hello\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Contains(needle); })) << logs.Text();
  EXPECT_EQ(logs.Count(needle), 1) << logs.Text();
}

// Runs in a child process whose environment switches the detector off (it is read once per
// process): the same loop then reaches the origin.
TEST_F(DirectE2ETest, LoopPassesWithTheDetectorOff) {
  if (!loopback::Disabled()) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    auto env = testing::FindProgram("env");
    ASSERT_TRUE(env);
    auto child = testing::RunBounded({*env, "DISABLE_LOOPBACK_DETECTOR=true", self,
                                      "--gtest_filter=DirectE2ETest.LoopPassesWithTheDetectorOff"},
                                     "", 120s, true);
    EXPECT_TRUE(ExitedWith(child, 0)) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    return;
  }
  AdapterRoute route(testing::BuiltInProxies()["DIRECT"]);
  SelfFront front(origin_->port, 3);
  auto ran =
      testing::RunBounded({*testing::FindProgram("curl"), "-s",
                           "http://127.0.0.1:" + std::to_string(front.Port()) + "/index.html"},
                          "", 30s);
  EXPECT_TRUE(ExitedWith(ran, 0));
  EXPECT_EQ(ran.out, "hello\n");
}

TEST_F(DirectE2ETest, RejectEndsTheClientAtOnce) {
  AdapterRoute route(testing::BuiltInProxies()["REJECT"]);
  auto ran = route.Curl({origin_->Url("/index.html")});
  EXPECT_FALSE(ran.timedOut);
  EXPECT_FALSE(ExitedWith(ran, 0));
  EXPECT_TRUE(ran.out.empty());
}

// REJECT-DROP holds the client for its minute of the (injected) clock, then ends it.
TEST_F(DirectE2ETest, RejectDropHoldsTheClient) {
  auto release = std::make_shared<sync::Latch>(1);
  std::atomic<int> held{0};
  SetDropSleeper([release, &held](std::chrono::steady_clock::duration d) -> Task<Status> {
    EXPECT_EQ(d, std::chrono::seconds(60));
    ++held;
    return release->Wait();
  });
  AdapterRoute route(testing::BuiltInProxies()["REJECT-DROP"]);
  std::atomic<bool> finished{false};
  testing::Ran ran;
  std::thread client([&] {
    ran = route.Curl({origin_->Url("/index.html")}, 120s);
    finished = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return held.load() >= 1; }, 30s));
  EXPECT_FALSE(finished.load());
  release->CountDown();
  client.join();
  EXPECT_FALSE(ran.timedOut);
  EXPECT_FALSE(ExitedWith(ran, 0));
}

// A datagram to a name through REJECT is swallowed without a DNS query.
TEST_F(DirectE2ETest, RejectedDatagramsAskNoDns) {
  auto counting =
      std::make_shared<testing::StaticResolver>(resolver::IpList{net::IpAddr::V4Loopback()});
  resolver::SetConfiguredResolver(counting);
  AdapterRoute route(testing::BuiltInProxies()["REJECT"]);
  auto front = route.UdpFront("dns.reject.test", 53);
  auto dig = testing::FindProgram("dig");
  if (!dig) GTEST_SKIP() << "dig missing";
  auto ran = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                  "+tries=1", "+time=1", "example.test"},
                                 "", 30s);
  EXPECT_FALSE(ExitedWith(ran, 0));  // no answer comes back
  EXPECT_EQ(counting->lookups.load(), 0);
}

}  // namespace
}  // namespace tessik::outbound
