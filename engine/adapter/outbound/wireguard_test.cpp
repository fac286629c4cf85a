#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "testing/run_task.h"

namespace tessik::outbound {
namespace {

// Keys of 32 bytes 0x01.., 0x02.., 0x03.. in Base64 and hexadecimal.
const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPsk = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
std::string HexOf(char digit) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += std::string("0") + digit;
  return s;
}

WireGuardOption Inline() {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "192.0.2.1";
  o.Peer.Port = 51820;
  o.Peer.PublicKey = kPub;
  o.PrivateKey = kPriv;
  o.Ip = "10.0.0.2";
  return o;
}

std::string Text(const WireGuardOption& o, bool update = false) {
  auto wg = NewWireGuard(o);
  EXPECT_TRUE(wg.has_value()) << wg.error().Text();
  if (!wg) return {};
  auto first = testing::RunTask((*wg)->genIpcConf(context::Background(), false));
  EXPECT_TRUE(first.has_value());
  if (!update) return first ? *first : std::string();
  auto again = testing::RunTask((*wg)->genIpcConf(context::Background(), true));
  return again ? *again : "error";
}

TEST(WireGuardConf, GoldenTexts) {
  const std::string priv = "private_key=" + HexOf('1') + "\n";
  const std::string pub = "public_key=" + HexOf('2') + "\n";
  EXPECT_EQ(Text(Inline()), priv + pub + "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");

  auto both = Inline();
  both.Ipv6 = "fd00::2";
  both.Peer.PreSharedKey = kPsk;
  both.PersistentKeepalive = 25;
  EXPECT_EQ(Text(both), priv + pub + "endpoint=192.0.2.1:51820\npreshared_key=" + HexOf('3') +
                            "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                            "persistent_keepalive_interval=25\n");

  auto one = Inline();
  WireGuardPeerOption p;
  p.Server = "2001:db8::1";
  p.Port = 1000;
  p.PublicKey = kPub;
  p.AllowedIPs = {"10.0.0.0/8", "fd00::/64"};
  one.Peers = {p};
  EXPECT_EQ(Text(one), priv + pub + "endpoint=[2001:db8::1]:1000\nallowed_ip=10.0.0.0/8\n" +
                           "allowed_ip=fd00::/64\n");

  auto two = one;
  two.Peers.push_back(p);
  two.Peers[0].Reserved = {1, 2, 3};
  two.Peers[1].Server = "192.0.2.9";
  two.Peers[1].AllowedIPs = {"192.168.0.0/16"};
  EXPECT_EQ(Text(two), priv + pub + "endpoint=[2001:db8::1]:1000\nallowed_ip=10.0.0.0/8\n" +
                           "allowed_ip=fd00::/64\n" + pub +
                           "endpoint=192.0.2.9:1000\nallowed_ip=192.168.0.0/16\n");

  auto awg = Inline();
  awg.AmneziaWG = AmneziaWGOption{};
  awg.AmneziaWG->JC = 4;
  awg.AmneziaWG->JMax = 50;
  awg.AmneziaWG->S2 = 9;
  awg.AmneziaWG->H1 = "123";
  awg.AmneziaWG->I1 = "<b 0xff>";
  EXPECT_EQ(Text(awg), priv + "jc=4\njmax=50\ns2=9\nh1=123\ni1=<b 0xff>\n" + pub +
                           "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
  // An empty AmneziaWG block writes no line of its own.
  auto empty = Inline();
  empty.AmneziaWG = AmneziaWGOption{};
  EXPECT_EQ(Text(empty), Text(Inline()));

  // Nothing moved: the update is empty.
  EXPECT_EQ(Text(Inline(), true), "");
}

TEST(WireGuardConf, ConstructionErrors) {
  struct Case {
    std::function<void(WireGuardOption&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.Ip.clear(); }, "missing local address"},
      {[](auto& o) {
         o.Peer.Reserved = {1, 2};
       },
       "invalid reserved value, required 3 bytes, got 2"},
      {[](auto& o) {
         WireGuardPeerOption p;
         p.PublicKey = kPub;
         p.AllowedIPs = {"0.0.0.0/0"};
         o.Peers = {p, p};
         o.Peers[1].Reserved = {1, 2};
       },
       "invalid reserved value for peer 1, required 3 bytes, got 2"},
      {[](auto& o) {
         WireGuardPeerOption p;
         p.PublicKey = kPub;
         o.Peers = {p};
       },
       "missing allowed_ips for peer 0"},
      {[](auto& o) { o.PrivateKey = "not base64!"; }, "decode private key"},
      {[](auto& o) { o.Ip = "10.0.0.300"; }, "ip address parse error"},
      {[](auto& o) {
         o.AmneziaWG = AmneziaWGOption{};
         o.AmneziaWG->J1 = "<r 2>";
       },
       "amnezia-wg-option j1 is not supported"},
  };
  for (const auto& c : cases) {
    auto o = Inline();
    c.change(o);
    auto wg = NewWireGuard(o);
    ASSERT_FALSE(wg.has_value()) << c.error;
    EXPECT_EQ(wg.error().Text().rfind(c.error, 0), 0u) << wg.error().Text();
    // A key never shows in an error.
    EXPECT_EQ(wg.error().Text().find(kPriv), std::string::npos);
  }
  // "ip" without a prefix gets /32, an IPv6 literal there too; "ipv6" gets /128.
  auto o = Inline();
  o.Ip = "fd00::5";
  o.Ipv6 = "fd00::2";
  auto prefixes = o.Prefixes();
  ASSERT_TRUE(prefixes.has_value());
  EXPECT_EQ((*prefixes)[0].Bits(), 32);
  EXPECT_EQ((*prefixes)[1].Bits(), 128);
}

TEST(WireGuardConf, ParsedFromTheProxyMap) {
  auto proxy = adapter::ParseProxy(utils::Value::parse(R"({"type":"wireguard","name":"w",
      "server":"192.0.2.1","port":51820,"ip":"10.0.0.2","private-key":")" +
                                                       kPriv + R"(","public-key":")" + kPub +
                                                       R"(","udp":true})"));
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  EXPECT_TRUE((*proxy)->SupportUDP());
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::WireGuard);
}

}  // namespace
}  // namespace tessik::outbound
