#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "listener/inner/inner.h"
#include "rules/parser.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/run_task.h"
#include "testing/stub_provider.h"
#include "testing/tls_peer.h"
#include "testing/tunnel_front.h"
#include "testing/wait.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::tunnel {
namespace {

using testing::ListenerFront;
using testing::NewStandIn;
using testing::StandInKind;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyMap proxies = testing::StandInProxies();
    UpdateProxies(std::move(proxies), {});
    auto match = rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
    ASSERT_TRUE(match) << match.error().Text();
    UpdateRules({*match}, {}, {});
    SetMode(TunnelMode::Rule);
    auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
    ASSERT_TRUE(trie->Insert("web.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
    OnRunning();
  }
  void TearDown() override {
    OnSuspend();
    resolver::SetConfiguredHosts(nullptr);
  }
};

// Connects to the front, sends `out`, and reads until the far end closes.
std::string Exchange(uint16_t port, const std::string& out) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed";
  asio::write(s, asio::buffer(out), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string in;
  char buf[1024];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
  }
  return in;
}

TEST_F(TunnelTest, CurlThroughSocksWithHostsAndSnapshot) {
  auto curl = testing::FindProgram("curl");
  auto python = testing::FindProgram("python3");
  if (!curl || !python) GTEST_SKIP() << "curl or python3 missing";
  testing::TempDir dir;
  std::string body(100000, 'x');
  dir.Write("page.txt", body);
  uint16_t webPort = testing::FreeLoopbackPort();
  auto server = testing::PeerProcess::Start({*python, "-m", "http.server", "--bind", "127.0.0.1",
                                             "--directory", dir.path(), std::to_string(webPort)},
                                            dir.path() + "/http.log");
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->WaitAccepting(webPort));

  auto& manager = statistic::DefaultManager();
  auto [up0, down0] = manager.Total();
  testing::LogCapture logs;
  auto front = ListenerFront::Socks();
  std::string out;
  testing::RunProgram({*curl, "-s", "--max-time", "5", "--socks5-hostname",
                       "127.0.0.1:" + std::to_string(front->Port()),
                       "http://web.test:" + std::to_string(webPort) + "/page.txt"},
                      &out);
  EXPECT_EQ(out.size(), body.size());
  EXPECT_EQ(out, body);
  // The tunnel logs after the dial; give the relay a moment to end and close its tracker.
  for (int i = 0; i < 100 && !manager.GetSnapshot().Connections.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(
      logs.Contains("--> web.test:" + std::to_string(webPort) + " match Match using DIRECT"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("[TCP] 127.0.0.1:")) << logs.Text();
  auto [up1, down1] = manager.Total();
  EXPECT_GT(down1 - down0, static_cast<int64_t>(body.size()));
  EXPECT_GT(up1 - up0, 0);
}

// A connection through a forwarder to a local sink, held open until it goes: the client sends
// `up` and the sink answers `down`, each read in full at the other end.
struct HeldConnection {
  HeldConnection(const std::string& up, const std::string& down) {
    port = acceptor.local_endpoint().port();
    front = ListenerFront::Forward("127.0.0.1", port);
    client.connect({asio::ip::make_address("127.0.0.1"), front->Port()});
    asio::write(client, asio::buffer(up));
    far = acceptor.accept();
    std::string in(up.size(), '\0');
    asio::read(far, asio::buffer(in));
    asio::write(far, asio::buffer(down));
    in.resize(down.size());
    asio::read(client, asio::buffer(in));
  }
  ~HeldConnection() {
    client.close();
    far.close();
  }
  // The connection's record in the connection list; null when it is not there.
  nlohmann::ordered_json Record() const {
    nlohmann::ordered_json j;
    statistic::to_json(j, statistic::DefaultManager().GetSnapshot());
    for (const auto& c : j["connections"]) {
      if (c["metadata"]["destinationPort"] == std::to_string(port)) return c;
    }
    return nullptr;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  uint16_t port = 0;
  std::unique_ptr<ListenerFront> front;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket far{io};
};

TEST_F(TunnelTest, SnapshotListsOpenConnection) {
  HeldConnection held("hello", "abc");
  auto c = held.Record();
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(c["rule"], "Match");
  EXPECT_EQ(c["upload"], 5);
  EXPECT_EQ(c["download"], 3);
}

TEST_F(TunnelTest, StatusGate) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  testing::LogCapture logs;
  {
    OnSuspend();
    auto front = ListenerFront::Forward("127.0.0.1", port);
    EXPECT_EQ(Exchange(front->Port(), "x"), "");
    OnInnerLoading();
    EXPECT_EQ(Exchange(front->Port(), "x"), "");
  }
  EXPECT_FALSE(logs.Contains("-->")) << logs.Text();
  // Inner connections pass while the status is inner.
  auto inner =
      listener::inner::HandleTcp(testing::DefaultTunnel(), "127.0.0.1:" + std::to_string(port), "");
  ASSERT_TRUE(inner) << inner.error().Text();
  asio::ip::tcp::socket far = acceptor.accept();  // reached the destination
  EXPECT_TRUE(far.is_open());
}

// A configuration replacing a running one: a stream arriving mid-way waits and is then
// carried, one already relaying is untouched, and one held past the limit is closed.
TEST_F(TunnelTest, StreamsArrivingDuringAnApplyWaitForIt) {
  HeldConnection relaying("up", "dn");
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto front = ListenerFront::Forward("127.0.0.1", acceptor.local_endpoint().port());
  {
    auto hold = HoldNewConnections(std::chrono::seconds(20));
    OnSuspend();
    auto exchange = std::async(std::launch::async, [&] { return Exchange(front->Port(), "x"); });
    ASSERT_TRUE(testing::WaitUntil([] { return HeldStreams() == 1; }, std::chrono::seconds(5)));
    asio::write(relaying.client, asio::buffer(std::string("more")));
    std::string more(4, '\0');
    asio::read(relaying.far, asio::buffer(more));
    EXPECT_EQ(more, "more");
    OnInnerLoading();
    OnRunning();
    hold = {};
    asio::ip::tcp::socket far = acceptor.accept();
    char got = 0;
    asio::read(far, asio::buffer(&got, 1));
    EXPECT_EQ(got, 'x');
    asio::write(far, asio::buffer(std::string("ok")));
    far.close();
    EXPECT_EQ(exchange.get(), "ok");
  }
  EXPECT_EQ(HeldStreams(), 0u);

  const auto hold = HoldNewConnections(std::chrono::milliseconds(300));
  OnSuspend();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(front->Port(), "x"), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(testing::WaitUntil([] { return HeldStreams() == 0; }, std::chrono::seconds(5)));
}

// Providers fill their lists after the configuration is installed (a download in the
// background, a later update): the by-name table follows each list as it is now, and a
// provider's proxy takes the place of a configured one of the same name.
TEST_F(TunnelTest, AllProxiesFollowsProvidersLoadedLater) {
  auto provider = std::make_shared<testing::StubProvider>("sub", std::vector<constant::ProxyPtr>{});
  ProxyMap proxies = testing::StandInProxies();
  proxies["shared"] = NewStandIn(StandInKind::Direct, "shared");
  const auto configured = proxies["shared"];
  UpdateProxies(proxies, {{"sub", provider}});
  EXPECT_FALSE(AllProxies().contains("late"));
  EXPECT_EQ(AllProxies().at("shared"), configured);

  auto late = NewStandIn(StandInKind::Direct, "late");
  auto replacing = NewStandIn(StandInKind::Direct, "shared");
  provider->SetProxies({late, replacing});
  auto all = AllProxies();
  EXPECT_EQ(all.at("late"), late);
  EXPECT_EQ(all.at("shared"), replacing);
  EXPECT_TRUE(all.contains("DIRECT"));
  EXPECT_FALSE(ProxyTable().contains("late")) << "the configured table stays as installed";

  provider->SetProxies({});
  EXPECT_FALSE(AllProxies().contains("late"));
  EXPECT_EQ(AllProxies().at("shared"), configured);
}

TEST_F(TunnelTest, ClosedPortRetriesAtMostTenTimes) {
  uint16_t closed = testing::FreeLoopbackPort();
  testing::LogCapture logs;
  auto front = ListenerFront::Forward("127.0.0.1", closed);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(front->Port(), "x"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  int failures = logs.Count("[TCP] dial DIRECT (match Match/)");
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 10);
}

TEST_F(TunnelTest, LoopbackRefusedOnce) {
  testing::LogCapture logs;
  auto selfFront = ListenerFront::Socks();
  // Through SOCKS5, ask for the SOCKS5 front itself: the second hop's source is DIRECT's own
  // outbound socket.
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::make_address("127.0.0.1"), selfFront->Port()});
  uint8_t greet[3] = {5, 1, 0};
  asio::write(c, asio::buffer(greet));
  uint8_t reply[2];
  asio::read(c, asio::buffer(reply));
  uint16_t p = selfFront->Port();
  uint8_t req[10] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p & 0xff)};
  asio::write(c, asio::buffer(req));
  uint8_t ok[10];
  asio::read(c, asio::buffer(ok));
  // The inner hop now speaks SOCKS5 to the front again, asking for the same front.
  asio::write(c, asio::buffer(greet));
  asio::read(c, asio::buffer(reply));
  asio::write(c, asio::buffer(req));
  for (int i = 0; i < 100 && !logs.Contains("reject loopback connection to:"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string needle = "reject loopback connection to: 127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(logs.Count(needle), 1) << logs.Text();
}

// A rule that takes its time, as one waiting on a slow DNS answer would.
class SlowRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  Task<constant::RuleMatch> Match(constant::Metadata&, constant::RuleMatchHelper&) override {
    (void)co_await SleepFor(std::chrono::milliseconds(300));
    co_return constant::RuleMatch{true, "DIRECT"};
  }
  std::string Payload() const override { return "slow"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
};

TEST_F(TunnelTest, ApplyingRulesDoesNotWaitForAMatch) {
  auto slow = std::make_shared<SlowRule>();
  UpdateRules({slow}, {}, {});
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "slow.test";
  m->DstPort = 80;
  std::optional<Result<Choice>> choice;
  std::thread matcher([&] { choice = testing::RunTask(ResolveMetadata(m)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto match = rules::ParseRule("MATCH", "", "REJECT", {}, nullptr);
  UpdateRules({*match}, {}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  matcher.join();
  // The match in progress finished on the rules it started with.
  ASSERT_TRUE(choice && *choice);
  EXPECT_EQ((*choice)->rule, slow);
}

// A rule that answers at once, or only once it has waited; counts both kinds of asking.
class CountingRule final : public constant::Rule {
 public:
  CountingRule(std::string name, bool waits, bool hits)
      : name_(std::move(name)), waits_(waits), hits_(hits) {}
  std::string Adapter() const override { return target_; }
  constant::ImmediateMatch TryMatch(constant::Metadata&,
                                    const constant::RuleMatchHelper&) override {
    ++tries;
    if (waits_) return constant::ImmediateMatch::Wait();
    return constant::ImmediateMatch::Of(hits_, target_);
  }
  Task<constant::RuleMatch> Match(constant::Metadata&, constant::RuleMatchHelper&) override {
    ++matches;
    // A real suspension, as a look-up's.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    co_return hits_ ? constant::RuleMatch{true, target_} : constant::RuleMatch{};
  }
  std::string Payload() const override { return name_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

  std::atomic<int> tries{0};
  std::atomic<int> matches{0};

 private:
  const std::string name_;
  const std::string target_ = "DIRECT";
  const bool waits_;
  const bool hits_;
};

TEST_F(TunnelTest, ConnectionMatchGoesOnFromTheRuleThatWaits) {
  // The rules before the first that waits are asked once, and the walk goes on from it: a
  // waiting miss, then a waiting hit, ahead of a catch-all that would refuse the connection.
  auto quick = std::make_shared<CountingRule>("quick", false, false);
  auto missing = std::make_shared<CountingRule>("waits-and-misses", true, false);
  auto hit = std::make_shared<CountingRule>("waits-and-hits", true, true);
  auto reject = rules::ParseRule("MATCH", "", "REJECT", {}, nullptr);
  ASSERT_TRUE(reject);
  UpdateRules({quick, missing, hit, *reject}, {}, {});
  HeldConnection held("", "abc");
  auto c = held.Record();
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["rulePayload"], "waits-and-hits");
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(quick->tries, 1);
  EXPECT_EQ(quick->matches, 0);
  EXPECT_EQ(missing->tries, 1);
  EXPECT_EQ(missing->matches, 1);
  EXPECT_EQ(hit->tries, 1);
  EXPECT_EQ(hit->matches, 1);
}

TEST_F(TunnelTest, PassTargetsAndUnknownTargetsAreSkipped) {
  auto pass = rules::ParseRule("DOMAIN", "web.test", "PASS", {}, nullptr);
  auto unknown = rules::ParseRule("DOMAIN", "web.test", "NoSuchProxy", {}, nullptr);
  auto reject = rules::ParseRule("DOMAIN-SUFFIX", "test", "REJECT", {}, nullptr);
  ASSERT_TRUE(pass && unknown && reject);
  UpdateRules({*pass, *unknown, *reject}, {}, {});
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "web.test";
  auto choice = testing::RunTask(ResolveMetadata(m));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->proxy->Name(), "REJECT");
  EXPECT_EQ(choice->rule, *reject);
  m->SpecialProxy = "nowhere";
  EXPECT_EQ(testing::RunTask(ResolveMetadata(m)).error().Text(), "proxy nowhere not found");
}

}  // namespace
}  // namespace tessik::tunnel
