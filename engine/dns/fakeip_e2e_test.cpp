// Fake IPs end to end: the DNS server hands out a fake address for a name, a client connects
// to that address through a tunnel front, and the tunnel restores the name through the
// enhancer installed in the resolver facade, applies hosts and reaches the real server.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <thread>

#include "component/resolver/enhancer.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "constant/dns.h"
#include "dns/enhancer.h"
#include "dns/hosts_search.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "rules/parser.h"
#include "testing/dns_peers.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/tunnel_front.h"
#include "tunnel/tunnel.h"

namespace tessik::dns {
namespace {

namespace ip = boost::asio::ip;

// Runs a program to its end and gives its standard output without the trailing newlines.
// Callers bound the program's own run time through its options (dig +time, curl --max-time).
std::string RunCapture(const std::vector<std::string>& argv) {
  std::string out;
  testing::RunProgram(argv, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Matches nothing; keeps what the rules were shown, so the test sees the metadata as the
// tunnel completed it before choosing a policy.
class RecordingRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  Task<constant::RuleMatch> Match(constant::Metadata& m, constant::RuleMatchHelper&) override {
    std::lock_guard lock(mu);
    seen.push_back(m);
    co_return constant::RuleMatch{};
  }
  std::string Payload() const override { return ""; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

  std::mutex mu;  // guards seen; taken by the tunnel's connection tasks and the test
  std::vector<constant::Metadata> seen;
};

class FakeIPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dig_ = testing::FindProgram("dig");
    curl_ = testing::FindProgram("curl");
    python_ = testing::FindProgram("python3");
    if (!dig_ || !curl_ || !python_) GTEST_SKIP() << "dig, curl or python3 is not installed";

    auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
    ASSERT_TRUE(trie->Insert("web.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));

    // What the configuration executor installs for "enhanced-mode: fake-ip" without upstream
    // nameservers of its own: the resolver, the enhancer, the service over the chain.
    auto built = NewResolver(Config{});
    auto resolvers = std::make_shared<Resolvers>(built.main, built.proxyServer, built.direct);
    EnhancerOption option;
    option.EnhancedMode = constant::DNSMode::FakeIP;
    auto pool = fakeip::Pool::New(*fakeip::IpNet::Parse("198.18.0.0/16"), 1000, false);
    ASSERT_TRUE(pool) << pool.error().Text();
    option.Pool = std::move(*pool);
    option.FakeIPTTL = 1;
    enhancer_ = NewEnhancer(option);
    auto service =
        NewService(newHandler(resolvers, enhancer_, HostsSearchOf(resolver::ConfiguredHosts())));
    resolver::SetConfiguredResolver(resolvers);
    resolver::SetConfiguredEnhancer(enhancer_);
    resolver::SetConfiguredService(service);
    dnsPort_ = testing::FreeDnsPort();
    ASSERT_NE(dnsPort_, 0);
    BlockOn(Workers::Default().Next(),
            ReCreateServer("127.0.0.1:" + std::to_string(dnsPort_), service));

    tunnel::UpdateProxies(testing::BuiltInProxies(), {});
    auto match = rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
    ASSERT_TRUE(match) << match.error().Text();
    tunnel::UpdateRules({recorder_, *match}, {}, {});
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::OnRunning();
  }

  void TearDown() override {
    tunnel::OnSuspend();
    BlockOn(Workers::Default().Next(), ReCreateServer("", nullptr));
    resolver::SetConfiguredService(nullptr);
    resolver::SetConfiguredEnhancer(nullptr);
    resolver::SetConfiguredResolver(nullptr);
    resolver::SetConfiguredHosts(nullptr);
  }

  std::optional<std::string> dig_, curl_, python_;
  ResolverEnhancerPtr enhancer_;
  std::shared_ptr<RecordingRule> recorder_ = std::make_shared<RecordingRule>();
  uint16_t dnsPort_ = 0;
};

TEST_F(FakeIPEndToEnd, DigThenCurlReachesTheNameBehindTheFakeIP) {
  testing::TempDir dir;
  dir.Write("index.html", "web.test");
  uint16_t webPort = testing::FreeLoopbackPort();
  auto web = testing::PeerProcess::Start({*python_, "-m", "http.server", "--bind", "127.0.0.1",
                                          "--directory", dir.path(), std::to_string(webPort)},
                                         dir.path() + "/http.log");
  ASSERT_TRUE(web) << web.error().Text();
  ASSERT_TRUE((*web)->WaitAccepting(webPort));

  // The DNS server answers with an address of the fake range, not the hosts address: the
  // hosts step is not part of this chain (use-hosts off).
  std::string fake = RunCapture({*dig_, "@127.0.0.1", "-p", std::to_string(dnsPort_), "+short",
                                 "+tries=2", "+time=3", "web.test", "A"});
  ASSERT_TRUE(fake.starts_with("198.18.0.")) << fake;
  auto fakeIp = net::IpAddr::Parse(fake);
  ASSERT_TRUE(fakeIp);
  EXPECT_TRUE(resolver::IsFakeIP(*fakeIp));
  EXPECT_EQ(resolver::FindHostByIP(*fakeIp), "web.test");
  // The hijack path (the facade's relay over the same service) hands out the same address.
  dnsmsg::Msg query;
  query.SetQuestion("web.test.", dnsmsg::TypeA);
  std::vector<uint8_t> buffer(resolver::kRelayPacketSize);
  auto relayed = BlockOn(Workers::Default().Next(),
                         resolver::RelayDnsPacket(context::Background(), *query.Pack(), buffer,
                                                  resolver::kRelayPacketSize));
  ASSERT_TRUE(relayed) << relayed.error().Text();
  auto relayedMsg = dnsmsg::Msg::FromWire(relayed->bytes);
  ASSERT_TRUE(relayedMsg && relayedMsg->answer.size() == 1);
  EXPECT_EQ(dnsmsg::DecodeAddr(relayedMsg->answer[0])->String(), fake);

  testing::LogCapture logs;
  auto front = testing::ListenerFront::Socks();
  std::string body = RunCapture({*curl_, "-s", "--max-time", "5", "--socks5",
                                 "127.0.0.1:" + std::to_string(front->Port()),
                                 "http://" + fake + ":" + std::to_string(webPort) + "/"});
  EXPECT_EQ(body, "web.test");

  std::lock_guard lock(recorder_->mu);
  ASSERT_EQ(recorder_->seen.size(), 1u);
  const auto& m = recorder_->seen.front();
  EXPECT_EQ(m.Host, "web.test");
  EXPECT_EQ(constant::String(m.DNSMode), "fake-ip");
  // The fake destination was dropped and the hosts entry of the restored name applied.
  EXPECT_EQ(m.DstIP.String(), "127.0.0.1");
  EXPECT_TRUE(
      logs.Contains("--> web.test:" + std::to_string(webPort) + " match Match using DIRECT"))
      << logs.Text();
}

TEST_F(FakeIPEndToEnd, UnknownFakeIPIsRefused) {
  // An address of the fake range that was never handed out has no name: the tunnel gives
  // the connection up (sniffing is off) and nothing is dialled.
  auto front = testing::ListenerFront::Socks();
  std::string body =
      RunCapture({*curl_, "-s", "--max-time", "5", "--socks5",
                  "127.0.0.1:" + std::to_string(front->Port()), "http://198.18.3.3:1/"});
  EXPECT_EQ(body, "");
  std::lock_guard lock(recorder_->mu);
  EXPECT_TRUE(recorder_->seen.empty());
}

}  // namespace
}  // namespace tessik::dns
