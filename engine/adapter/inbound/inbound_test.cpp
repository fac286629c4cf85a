// Metadata builders, additions and the LAN access lists of the inbound listeners.

#include <gtest/gtest.h>

#include "adapter/inbound/access.h"
#include "adapter/inbound/addition.h"

namespace tessik::inbound {
namespace {

using constant::Metadata;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Domain(const std::string& name, uint16_t port) {
  std::vector<uint8_t> out{3, static_cast<uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

TEST(InboundMetadata, SocksTargets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> target;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"ipv4", Bytes({1, 10, 0, 0, 1, 0, 80}), "", "10.0.0.1", 80},
      {"name with trailing dots", Domain("example.com..", 443), "example.com", "", 443},
      {"mapped ipv6 becomes ipv4",
       Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53}), "", "10.0.0.1",
       53},
      {"ipv6", Bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), "",
       "2001:db8::1", 443},
      {"type 2 sets nothing", Bytes({2, 1, 2, 3, 4, 0, 80}), "", "", 0},
      {"cut short sets nothing", Bytes({1, 10, 0}), "", "", 0},
      {"empty", {}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    ParseSocksAddr(c.target, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.String(), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(InboundMetadata, HttpTargets) {
  struct Case {
    std::string urlHost;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"example.com", "example.com", "", 80},
      {"example.com:8080", "example.com", "", 8080},
      {"example.com.:443", "example.com", "", 443},
      {"[::1]:8080", "", "::1", 8080},
      {"[::ffff:10.0.0.1]", "", "10.0.0.1", 80},
      {"10.1.2.3", "", "10.1.2.3", 80},
      {"example.com:http", "example.com:http", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urlHost);
    Metadata m;
    ParseHTTPAddr(c.urlHost, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.String(), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(InboundMetadata, AdditionsApplyInOrder) {
  Metadata m;
  Additions list = {WithInName("first"),  WithSpecialProxy("P"),   WithInName("second"),
                    WithSpecialProxy(""), WithSpecialRules("sub"), WithInUser("u"),
                    Placeholder()};
  ApplyAdditions(m, list);
  EXPECT_EQ(m.InName, "second");
  EXPECT_EQ(m.SpecialProxy, "");
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.InUser, "u");

  // Addresses: an unreadable one changes nothing; a name gives only its port.
  WithSrcAddr(net::Addr::Tcp(*net::IpAddr::Parse("::ffff:192.0.2.7"), 4000)).Apply(m);
  EXPECT_EQ(m.SrcIP.String(), "192.0.2.7");
  EXPECT_EQ(m.SrcPort, 4000);
  WithSrcAddr(net::Addr::Named("pipe", "not an address")).Apply(m);
  EXPECT_EQ(m.SrcIP.String(), "192.0.2.7");
  EXPECT_EQ(m.SrcPort, 4000);
  WithInAddr(net::Addr::Domain("in.example", 7890, "tcp")).Apply(m);
  EXPECT_FALSE(m.InIP.IsValid());
  EXPECT_EQ(m.InPort, 7890);
}

class FakePacket : public constant::UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::Addr LocalAddr() const override {
    return net::Addr::Udp(*net::IpAddr::Parse("192.0.2.9"), 5353);
  }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t>, const net::Addr&) override {
    co_return size_t{0};
  }
};
class FakePacketWithIn final : public FakePacket, public constant::UDPPacketInAddr {
 public:
  net::Addr InAddr() const override {
    return net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 7891);
  }
};

TEST(InboundMetadata, PacketBuilder) {
  auto target = Bytes({1, 8, 8, 8, 8, 0, 53});
  Additions extra = {WithInName("n")};
  FakePacket plain;
  auto m = NewPacket(target, plain, constant::Type::SOCKS5, extra);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->SourceAddress(), "192.0.2.9:5353");
  EXPECT_EQ(m->RemoteAddress(), "8.8.8.8:53");
  EXPECT_EQ(m->RawDstAddr.String(), "8.8.8.8:53");
  EXPECT_FALSE(m->InIP.IsValid());
  EXPECT_EQ(m->InName, "n");

  FakePacketWithIn withIn;
  m = NewPacket(Domain("dns.example", 53), withIn, constant::Type::TUNNEL, {});
  EXPECT_EQ(m->InIP.String(), "127.0.0.1");
  EXPECT_EQ(m->InPort, 7891);
  EXPECT_FALSE(m->RawDstAddr.IsValid());  // a name has no UDP address
}

net::Prefix P(const char* text) {
  return *net::Prefix::Parse(text);
}

TEST(InboundAccess, LanAndSkipAuthLists) {
  struct Case {
    const char* name;
    std::vector<net::Prefix> allowed;
    std::vector<net::Prefix> disallowed;
    std::vector<net::Prefix> skip;
    const char* remote;
    bool admitted;
    bool skipsAuth;
  };
  std::vector<Case> cases = {
      {"everyone allowed", {P("0.0.0.0/0"), P("::/0")}, {}, {}, "192.168.1.5", true, false},
      {"empty allowed list refuses", {}, {}, {}, "127.0.0.1", false, false},
      {"disallowed wins", {P("0.0.0.0/0")}, {P("10.0.0.0/8")}, {}, "10.1.1.1", false, false},
      {"mapped address checked as ipv4",
       {P("192.168.0.0/16")},
       {},
       {},
       "::ffff:192.168.1.5",
       true,
       false},
      {"mapped prefix matches nothing",
       {P("::ffff:192.168.0.0/112")},
       {},
       {},
       "::ffff:192.168.1.5",
       false,
       false},
      {"skip-auth inside allowed",
       {P("0.0.0.0/0")},
       {},
       {P("192.168.0.0/16")},
       "192.168.3.3",
       true,
       true},
      {"skip-auth outside allowed",
       {P("10.0.0.0/8")},
       {},
       {P("192.168.0.0/16")},
       "192.168.3.3",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAllowedIPs(c.allowed);
    SetDisAllowedIPs(c.disallowed);
    SetSkipAuthPrefixes(c.skip);
    auto remote = net::Addr::Tcp(*net::IpAddr::Parse(c.remote), 50000);
    EXPECT_EQ(IsRemoteAddrDisAllowed(remote), c.admitted);
    EXPECT_EQ(SkipAuthRemoteAddr(remote), c.skipsAuth);
  }
  // An address that is no IP is refused and never skips authentication.
  SetAllowedIPs({P("0.0.0.0/0"), P("::/0")});
  SetSkipAuthPrefixes({P("0.0.0.0/0")});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(net::Addr::Named("pipe", "x")));
  EXPECT_FALSE(SkipAuthRemoteAddr(net::Addr::Named("pipe", "x")));
  EXPECT_EQ(AllowedIPs().size(), 2u);
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({});
}

}  // namespace
}  // namespace tessik::inbound
