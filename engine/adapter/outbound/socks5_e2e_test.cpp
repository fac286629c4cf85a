// The SOCKS5 adapter against real servers (microsocks, dante, stunnel4 in front for TLS) and a
// scripted one for the replies real servers do not give; traffic enters through the tunnel's
// SOCKS5 test front.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "adapter/outbound/socks5.h"
#include "adapter/parser.h"
#include "component/ca/ca.h"
#include "testing/adapter_route.h"
#include "testing/dns_peers.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/wait.h"

namespace tessik::outbound::socks5_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRoute;
using testing::DialError;
using testing::ExitedWith;
using testing::ListenError;

constant::ProxyPtr Parse(const nlohmann::ordered_json& map) {
  return testing::MustParse(map);
}

nlohmann::ordered_json Socks(uint16_t port) {
  return {{"type", "socks5"}, {"name", "socks"}, {"server", "127.0.0.1"}, {"port", port}};
}

class Socks5E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
  }
  // The scripted server of testdata in `mode`; its port in `port`.
  std::unique_ptr<testing::PeerProcess> StartScripted(const std::string& mode, uint16_t& port) {
    auto python = testing::FindProgram("python3");
    if (!python) return nullptr;
    auto process = testing::PeerProcess::Start(
        {*python, TESSIK_ENGINE_DIR "/adapter/outbound/testdata/socks5_server.py", mode},
        dir_.path() + "/scripted-" + mode + ".log");
    if (!process) return nullptr;
    auto p = (*process)->WaitForPortLine("PORT ");
    if (!p) return nullptr;
    port = *p;
    return std::move(*process);
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
};

TEST_F(Socks5E2ETest, MicrosocksWithUserAndPassword) {
  auto microsocks = testing::FindProgram("microsocks");
  if (!microsocks) GTEST_SKIP() << "microsocks missing";
  uint16_t port = testing::FreeLoopbackPort();
  auto peer = testing::PeerProcess::Start(
      {*microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "u", "-P", "p"},
      dir_.path() + "/microsocks.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE((*peer)->WaitAccepting(port));
  auto map = Socks(port);
  map["username"] = "u";
  map["password"] = "p";
  {
    AdapterRoute route(Parse(map));
    auto ran = route.Curl({origin_->Url("/index.html")});
    ASSERT_TRUE(ExitedWith(ran, 0)) << (*peer)->Log();
    EXPECT_EQ(ran.out, "hello\n");
  }
  auto to = testing::Destination("127.0.0.1", origin_->port);
  map["password"] = "wrong";
  EXPECT_EQ(DialError(Parse(map), to), "rejected username/password");
  EXPECT_EQ(DialError(Parse(Socks(port)), to), "SOCKS need auth");
}

// dante resolves names itself (curl's host name reaches it as an address of type 3) and
// relays datagrams: dig asks dnsmasq through a UDP association.
TEST_F(Socks5E2ETest, DanteNamesAndUdpAssociate) {
  auto danted = testing::FindProgram("danted");
  auto dig = testing::FindProgram("dig");
  if (!danted || !dig) GTEST_SKIP() << "danted or dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/web.test/10.1.2.3"}, why);
  if (!dns) GTEST_SKIP() << why;
  uint16_t port = testing::FreeLoopbackPort();
  std::ofstream(dir_.path() + "/danted.conf")
      << "logoutput: " << dir_.path() << "/danted.out\n"
      << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
      << "socksmethod: none\nclientmethod: none\n"
      << "user.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
      << "command: connect udpassociate udpreply }\n";
  auto peer = testing::PeerProcess::Start(
      {*danted, "-f", dir_.path() + "/danted.conf", "-p", dir_.path() + "/danted.pid", "-N", "1"},
      dir_.path() + "/danted.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE((*peer)->WaitAccepting(port));
  auto map = Socks(port);
  map["udp"] = true;
  AdapterRoute route(Parse(map));
  auto ran = route.Curl({"http://localhost:" + std::to_string(origin_->port) + "/index.html"});
  ASSERT_TRUE(ExitedWith(ran, 0)) << (*peer)->Log();
  EXPECT_EQ(ran.out, "hello\n");

  auto front = route.UdpFront("127.0.0.1", dns->port());
  auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                     "+short", "+tries=3", "+time=2", "web.test"},
                                    "", 30s);
  EXPECT_EQ(answer.out, "10.1.2.3\n") << (*peer)->Log() << dns->Log();
}

// v2ray's SOCKS inbound names 0.0.0.0 as its relay: datagrams go to the server's own address;
// stopping v2ray ends the association.
TEST_F(Socks5E2ETest, V2rayUnspecifiedRelay) {
  auto v2ray = testing::FindProgram("v2ray");
  auto dig = testing::FindProgram("dig");
  if (!v2ray || !dig) GTEST_SKIP() << "v2ray or dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/web.test/10.1.2.3"}, why);
  if (!dns) GTEST_SKIP() << why;
  uint16_t port = testing::FreeLoopbackPort();
  nlohmann::json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", port},
         {"protocol", "socks"},
         {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "0.0.0.0"}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}},
  };
  auto peer = testing::PeerProcess::Start(
      {*v2ray, "-config", dir_.Write("v2socks.json", config.dump())}, dir_.path() + "/v2.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE((*peer)->WaitAccepting(port));
  auto proxy = Parse(Socks(port));
  {
    AdapterRoute route(proxy);
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                       "+short", "+tries=3", "+time=2", "web.test"},
                                      "", 30s);
    EXPECT_EQ(answer.out, "10.1.2.3\n") << (*peer)->Log();
  }
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor,
                    proxy->ListenPacketContext(
                        context::Background(),
                        testing::Destination("127.0.0.1", dns->port(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::shared_ptr<constant::PacketConn> conn = std::move(*pc);
  peer->reset();
  std::vector<uint8_t> buffer(2048);
  (void)conn->SetReadDeadline(net::DeadlineAfter(30s));
  auto r = BlockOn(executor, conn->ReadFrom(buffer));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsTimeout()) << r.error().Text();
  (void)conn->Close();
}

// "tls": stunnel4 terminates TLS in front of microsocks; a pinned certificate passes, a wrong
// pin or none fails the TLS step of both dials.
TEST_F(Socks5E2ETest, TlsInFront) {
  auto microsocks = testing::FindProgram("microsocks");
  if (!microsocks) GTEST_SKIP() << "microsocks missing";
  uint16_t port = testing::FreeLoopbackPort();
  auto peer = testing::PeerProcess::Start(
      {*microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)}, dir_.path() + "/ms.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE((*peer)->WaitAccepting(port));
  std::string why;
  auto stunnel = testing::StunnelPeer::Start(port, why);
  if (!stunnel) GTEST_SKIP() << why;
  auto map = Socks(stunnel->port());
  map["tls"] = true;
  map["fingerprint"] = ca::CalculateFingerprint(testing::CertDer(stunnel->Cert().cert));
  {
    AdapterRoute route(Parse(map));
    auto ran = route.Curl({origin_->Url("/index.html")});
    ASSERT_TRUE(ExitedWith(ran, 0));
    EXPECT_EQ(ran.out, "hello\n");
  }
  const std::string prefix = "127.0.0.1:" + std::to_string(stunnel->port()) + " connect error: ";
  map["fingerprint"] = std::string(64, 'a');
  auto to = testing::Destination("127.0.0.1", origin_->port);
  EXPECT_TRUE(DialError(Parse(map), to).starts_with(prefix));
  EXPECT_TRUE(ListenError(Parse(map), testing::Destination("127.0.0.1", 53, constant::NetWork::UDP))
                  .starts_with(prefix));
  map.erase("fingerprint");
  EXPECT_TRUE(DialError(Parse(map), to).starts_with(prefix));
}

TEST_F(Socks5E2ETest, ScriptedRefusals) {
  uint16_t authPort = 0;
  auto auth = StartScripted("auth", authPort);
  if (!auth) GTEST_SKIP() << "python3 missing or the script does not start";
  EXPECT_EQ(DialError(Parse(Socks(authPort)), testing::Destination("127.0.0.1", 80)),
            "auth failed");
  EXPECT_EQ(ListenError(Parse(Socks(authPort)),
                        testing::Destination("127.0.0.1", 53, constant::NetWork::UDP)),
            "client hanshake error: auth failed");

  uint16_t domainPort = 0;
  auto domain = StartScripted("domain", domainPort);
  ASSERT_TRUE(domain);
  EXPECT_EQ(ListenError(Parse(Socks(domainPort)),
                        testing::Destination("127.0.0.1", 53, constant::NetWork::UDP)),
            "invalid UDP bind address");
  // The control connection was let go.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return domain->Log().find("CLOSED") != std::string::npos; }, 10s))
      << domain->Log();
}

// Datagrams: the relay's 0.0.0.0 means the server's own address; a datagram from anyone but the
// relay is dropped; short and fragmented datagrams give the decoder's errors; the server
// closing the control connection ends the association.
TEST_F(Socks5E2ETest, ScriptedDatagrams) {
  uint16_t port = 0;
  auto scripted = StartScripted("udp", port);
  if (!scripted) GTEST_SKIP() << "python3 missing or the script does not start";
  // "udp" off: the adapter does not offer UDP, yet a direct call still associates.
  auto proxy = Parse(Socks(port));
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->SupportUDP());
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor, proxy->ListenPacketContext(
                                  context::Background(),
                                  testing::Destination("127.0.0.1", 9, constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::shared_ptr<constant::PacketConn> conn = std::move(*pc);
  const net::Addr discard = net::Addr::Udp(net::IpAddr::V4Loopback(), 9);
  auto send = [&](std::string text) {
    return BlockOn(executor,
                   conn->WriteTo(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                 discard));
  };
  std::vector<uint8_t> buffer(2048);
  auto receive = [&] {
    // Bounded, so a lost datagram fails the test instead of hanging it.
    (void)conn->SetReadDeadline(net::DeadlineAfter(10s));
    return BlockOn(executor, conn->ReadFrom(buffer));
  };
  auto sent = send("ping");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(*sent, 4u);
  // The stranger's copy came first and was dropped.
  auto short_ = receive();
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Text(), "insufficient length of packet");
  auto fragment = receive();
  ASSERT_FALSE(fragment);
  EXPECT_EQ(fragment.error().Text(), "discarding fragmented payload");
  auto reply = receive();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(reply->n)), "ping");
  EXPECT_EQ(reply->from.String(), "127.0.0.1:9");

  ASSERT_TRUE(send("bye"));
  auto ended = receive();
  EXPECT_FALSE(ended);
  (void)conn->Close();
}

TEST(Socks5Test, OptionsAndForms) {
  auto proxy = Parse({{"type", "socks5"},
                      {"name", "s"},
                      {"server", "2001:db8::1"},
                      {"port", 1080},
                      {"udp", true},
                      {"dialer-proxy", "other"}});
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->Addr(), "[2001:db8::1]:1080");
  EXPECT_TRUE(proxy->SupportUDP());
  EXPECT_FALSE(proxy->SupportUOT());
  EXPECT_EQ(proxy->ProxyInfo().DialerProxy, "other");
  EXPECT_EQ(proxy->Type(), constant::AdapterType::Socks5);
  auto bad = adapter::ParseProxy(nlohmann::ordered_json{{"type", "socks5"},
                                                        {"name", "s"},
                                                        {"server", "h.test"},
                                                        {"port", 1080},
                                                        {"tls", true},
                                                        {"fingerprint", "zz"}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tessik::outbound::socks5_e2e_test
