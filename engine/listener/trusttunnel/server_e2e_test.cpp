// The trust-tunnel server of a configured "trusttunnel" listener with our "trusttunnel" node,
// over HTTP/2 and over HTTP/3 ("quic"): curl through the engine to nginx, dig through "_udp2"
// to dnsmasq, and the settings refused when it starts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component/ca/ca.h"
#include "listener/listener.h"
#include "rules/parser.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "tunnel/tunnel.h"

namespace tessik::listener::trusttunnel_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

class TrustTunnelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    cert_ = testing::MakeCert({.commonName = "tt.test", .dnsNames = {"tt.test"}});
    pin_ = ca::CalculateFingerprint(testing::CertDer(cert_.cert));
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
  }

  nlohmann::json Entry(uint16_t port) const {
    return {{"type", "trusttunnel"},
            {"name", "tt"},
            {"listen", "127.0.0.1"},
            {"port", port},
            {"users",
             {{{"username", "alice"}, {"password", "old"}},
              {{"username", "alice"}, {"password", "right"}}}},
            {"certificate", cert_.cert},
            {"private-key", cert_.key}};
  }

  // The listener's start result for `entry`; started ones are closed at the end.
  Status Start(const nlohmann::json& entry) {
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    if (!l) return Fail(l.error());
    auto st = (*l)->Listen(testing::DefaultTunnel());
    if (st) listeners_.push_back(*l);
    return st;
  }

  void CurlAndDig(bool quic);

  testing::PemPair cert_;
  std::string pin_;
  std::vector<InboundListenerPtr> listeners_;
};

void TrustTunnelServerTest::CurlAndDig(bool quic) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  const std::string body(2 << 20, 'b');
  (*origin)->Write("big.bin", body);
  const uint16_t port = testing::FreeLoopbackPort();
  auto entry = Entry(port);
  entry["network"] = {"tcp", "udp"};
  ASSERT_TRUE(Start(entry));
  nlohmann::json node = {{"type", "trusttunnel"}, {"name", "tt-node"},   {"server", "127.0.0.1"},
                         {"port", port},          {"username", "alice"}, {"password", "right"},
                         {"sni", "tt.test"},      {"fingerprint", pin_}, {"udp", true},
                         {"quic", quic}};
  auto proxy = testing::MustParse(utils::Value::parse(node.dump()));
  ASSERT_TRUE(proxy);
  testing::AdapterRoute route(proxy);
  // What the server hands to the tunnel leaves directly; the rest goes to the node.
  auto direct = rules::ParseRule("IN-TYPE", "TRUSTTUNNEL", "DIRECT", {}, nullptr);
  auto match = rules::ParseRule("MATCH", "", proxy->Name(), {}, nullptr);
  ASSERT_TRUE(direct && match);
  tunnel::UpdateRules({*direct, *match}, {}, {});

  auto ran = route.Curl({(*origin)->Url("/big.bin")}, 60s);
  ASSERT_TRUE(ExitedWith(ran, 0));
  EXPECT_TRUE(ran.out == body);

  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/tt.test/192.0.2.69"}, why);
  auto dig = testing::FindProgram("dig");
  if (!dns || !dig) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
  auto front = route.UdpFront("127.0.0.1", dns->port());
  auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                     "+short", "+tries=3", "+time=2", "tt.test"},
                                    "", 30s);
  EXPECT_EQ(answer.out, "192.0.2.69\n");

  // The first "alice" entry was replaced by the second.
  node["password"] = "old";
  auto stale = testing::MustParse(utils::Value::parse(node.dump()));
  testing::AdapterRoute staleRoute(stale);
  auto match2 = rules::ParseRule("MATCH", "", stale->Name(), {}, nullptr);
  tunnel::UpdateRules({*direct, *match2}, {}, {});
  EXPECT_FALSE(ExitedWith(staleRoute.Curl({(*origin)->Url("/big.bin")}, 20s), 0));
}

TEST_F(TrustTunnelServerTest, CurlAndDigOverHttp2) {
  CurlAndDig(false);
}

TEST_F(TrustTunnelServerTest, CurlAndDigOverHttp3) {
  CurlAndDig(true);
}

TEST_F(TrustTunnelServerTest, SettingsAtStart) {
  testing::LogCapture logs;
  auto noCert = Entry(testing::FreeLoopbackPort());
  noCert.erase("certificate");
  auto st = Start(noCert);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disallow using TrustTunnel without certificates config");

  auto onlyUdp = Entry(testing::FreeLoopbackPort());
  onlyUdp["network"] = {"udp"};
  EXPECT_TRUE(Start(onlyUdp));

  auto odd = Entry(testing::FreeLoopbackPort());
  odd["network"] = {"TCP", "sctp"};
  EXPECT_TRUE(Start(odd));
  EXPECT_TRUE(logs.Contains("network sctp is neither tcp nor udp"));
}

}  // namespace
}  // namespace tessik::listener::trusttunnel_e2e_test
