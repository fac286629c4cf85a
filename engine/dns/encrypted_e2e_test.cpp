// Nameservers over QUIC end to end: a profile's quic:// and https://...#h3=true servers, parsed
// as the configuration does, answer dig through our DNS server.

#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "config/parsers.h"
#include "dns/enhancer.h"
#include "dns/hosts_search.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "testing/dns_peers.h"
#include "testing/doh3_peer.h"
#include "testing/doh_peers.h"
#include "testing/doq_peer.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"

namespace tessik::dns {
namespace {

class QuicNameserverEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dig_ = testing::FindProgram("dig");
    if (!dig_) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(ca::AddCertificate(testing::TestQuicCerts().ca.cert));
  }
  void TearDown() override {
    BlockOn(Workers::Default().Next(), ReCreateServer("", nullptr));
    ca::ResetCertificate();
  }

  // Serves DNS on a free port with `server` as the only nameserver; dig's short answer.
  std::string DigThrough(const std::string& server, const std::string& name) {
    auto nameservers = config::parseNameServer({server}, false, false);
    EXPECT_TRUE(nameservers) << (nameservers ? "" : nameservers.error().Text());
    if (!nameservers) return {};
    Config config;
    config.Main = *nameservers;
    auto built = NewResolver(config);
    auto resolvers = std::make_shared<Resolvers>(built.main, built.proxyServer, built.direct);
    auto service =
        NewService(newHandler(resolvers, NewEnhancer(EnhancerOption{}), HostsSearchOf(nullptr)));
    uint16_t port = testing::FreeDnsPort();
    EXPECT_NE(port, 0);
    BlockOn(Workers::Default().Next(),
            ReCreateServer("127.0.0.1:" + std::to_string(port), service));
    std::string out;
    testing::RunProgram({*dig_, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=2",
                         "+time=3", name, "A"},
                        &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::optional<std::string> dig_;
};

TEST_F(QuicNameserverEndToEnd, DnsOverQuicAnswersDig) {
  auto doq = testing::DoqPeer::Start();
  ASSERT_TRUE(doq);
  EXPECT_EQ(DigThrough("quic://127.0.0.1:" + std::to_string(doq->port()), "e2e.test"), "192.0.2.7");
  EXPECT_GE(doq->Queries(), 1);
}

TEST_F(QuicNameserverEndToEnd, DnsOverHttp3AnswersDig) {
  auto cert = testing::DnsServerCert();
  ASSERT_TRUE(ca::AddCertificate(cert.cert));
  auto doh3 = testing::Doh3Peer::Start(cert);
  ASSERT_TRUE(doh3);
  EXPECT_EQ(DigThrough("https://127.0.0.1:" + std::to_string(doh3->port()) + "/dns-query#h3=true",
                       "e2e.test"),
            "192.0.2.77");
  EXPECT_GE(doh3->Requests().size(), 1u);
}

}  // namespace
}  // namespace tessik::dns
