#include "constant/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "constant/adapter_type.h"
#include "constant/dns.h"
#include "constant/rule_type.h"
#include "constant/tun.h"

namespace tessik::constant::metadata_test {
namespace {

net::IpAddr IP(std::string_view text) {
  auto addr = net::IpAddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(net::IpAddr());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ConstantMetadata, JsonMatchesGoldenFile) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SOCKS5;
  m.SrcIP = IP("fe80::1%eth0");
  m.DstIP = IP("2001:db8::1");
  m.DstGeoIP = std::vector<std::string>{"CN", "HK"};
  m.DstIPASN = "AS64500 Example Net";
  m.SrcPort = 53124;
  m.DstPort = 443;
  m.InPort = 7890;
  m.InName = "mixed";
  m.Host = "example.test";
  m.DNSMode = DNSMode::Mapping;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.DSCP = 46;
  m.RawSrcAddr = net::Addr::Udp(IP("192.0.2.1"), 1);
  m.RawDstAddr = net::Addr::Udp(IP("192.0.2.2"), 2);
  m.SniffHost = "sniffed.example.test";

  std::string golden =
      ReadFile(std::string(TESSIK_ENGINE_DIR) + "/constant/testdata/metadata.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(m.MarshalJSON(), golden);

  nlohmann::ordered_json embedded;
  to_json(embedded, m);
  EXPECT_EQ(embedded.size(), 24u);
  EXPECT_EQ(embedded.begin().key(), "network");
}

TEST(ConstantMetadata, JsonOfEmptyListAndInvalidUtf8) {
  Metadata m;
  m.SrcGeoIP = std::vector<std::string>{};
  m.Host = std::string("bad\xff");
  auto j = nlohmann::json::parse(m.MarshalJSON());
  EXPECT_TRUE(j["sourceGeoIP"].is_array());
  EXPECT_TRUE(j["destinationGeoIP"].is_null());
  EXPECT_EQ(j["host"], "bad\xef\xbf\xbd");
  EXPECT_EQ(j["sourceIP"], "");
  EXPECT_EQ(j["sourcePort"], "0");
  EXPECT_EQ(j["network"], "tcp");
  EXPECT_EQ(j["type"], "HTTP");
}

TEST(ConstantMetadata, DestinationTexts) {
  Metadata empty;
  EXPECT_EQ(empty.String(), "<nil>");
  EXPECT_EQ(empty.RemoteAddress(), "<nil>:0");
  EXPECT_FALSE(empty.Valid());
  EXPECT_FALSE(empty.Resolved());

  Metadata v6;
  v6.DstIP = IP("2001:db8::1");
  v6.DstPort = 443;
  EXPECT_EQ(v6.String(), "2001:db8::1");
  EXPECT_EQ(v6.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_TRUE(v6.Valid());

  v6.Host = "example.test";
  EXPECT_EQ(v6.RemoteAddress(), "example.test:443");

  Metadata src;
  src.SrcIP = IP("192.0.2.10");
  src.SrcPort = 5353;
  EXPECT_EQ(src.SourceAddress(), "192.0.2.10:5353");
  EXPECT_TRUE(src.SourceValid());
  src.SrcPort = 0;
  EXPECT_FALSE(src.SourceValid());
}

TEST(ConstantMetadata, SourceDetail) {
  struct Case {
    constant::Type type;
    std::string process;
    uint32_t uid;
    std::string want;
  };
  const Case cases[] = {
      {Type::HTTP, "", 0, "192.0.2.10:5353"},
      {Type::HTTP, "curl", 0, "192.0.2.10:5353(curl)"},
      {Type::HTTP, "", 1000, "192.0.2.10:5353(uid=1000)"},
      {Type::TUN, "curl", 1000, "192.0.2.10:5353(curl, uid=1000)"},
      {Type::INNER, "curl", 1000, "velmora"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.SrcIP = IP("192.0.2.10");
    m.SrcPort = 5353;
    m.Type = c.type;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(ConstantMetadata, MappedDestinationIsUnmappedExceptForAddrType) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrType(), AtypIPv6);
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:53");
  auto udp = m.UDPAddr();
  ASSERT_TRUE(udp.IsValid());
  EXPECT_EQ(udp.Network(), "udp");
  EXPECT_EQ(udp.String(), "1.2.3.4:53");

  m.NetWork = NetWork::TCP;
  EXPECT_FALSE(m.UDPAddr().IsValid());
  m.NetWork = NetWork::UDP;
  m.DstIP = net::IpAddr();
  EXPECT_FALSE(m.UDPAddr().IsValid());
  EXPECT_FALSE(m.AddrPort().IsValid());
  EXPECT_EQ(m.AddrType(), AtypDomainName);

  m.DstIP = IP("1.2.3.4");
  EXPECT_EQ(m.AddrType(), AtypIPv4);
  m.Host = "example.test";
  EXPECT_EQ(m.AddrType(), AtypDomainName);
}

TEST(ConstantMetadata, SetRemoteAddress) {
  struct Case {
    std::string input;
    std::string host;
    std::string ip;  // "" for unset
    uint16_t port;
  };
  const Case cases[] = {
      {"example.test:abc", "example.test", "", 0},     {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},   {"192.0.2.1:70000", "", "192.0.2.1", 0},
      {"example.test:8080", "example.test", "", 8080},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "old.test";
    m.DstIP = IP("198.51.100.1");
    ASSERT_TRUE(m.SetRemoteAddress(c.input)) << c.input;
    EXPECT_EQ(m.Host, c.host) << c.input;
    EXPECT_EQ(m.DstIP.String(), c.ip) << c.input;
    EXPECT_EQ(m.DstPort, c.port) << c.input;
  }

  Metadata unchanged;
  unchanged.Host = "keep.test";
  unchanged.DstPort = 1;
  auto err = unchanged.SetRemoteAddress("example.test");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "address example.test: missing port in address");
  EXPECT_EQ(unchanged.Host, "keep.test");
  EXPECT_EQ(unchanged.DstPort, 1);
}

// The short way reads exactly what a record would take from a plain IP endpoint, and declines
// every other kind (so its callers take the record's way for those).
TEST(ConstantMetadata, ReadIpEndpointAgreesWithSetRemoteAddr) {
  struct Case {
    net::Addr addr;
    bool plain;
  };
  const Case cases[] = {
      {net::Addr::Tcp(IP("192.0.2.1"), 443), true},
      {net::Addr::Tcp(IP("::ffff:10.0.0.1"), 8080), true},
      {net::Addr::Udp(IP("fe80::1%eth0"), 53), true},
      {net::Addr::Tcp(IP("192.0.2.1"), 0), false},
      {net::Addr::Tcp(net::IpAddr(), 80), false},
      {net::Addr::Domain("example.test", 443), false},
      {net::Addr::Named("tcp", "name"), false},
      {net::Addr::Custom("udp", "outer.test:1", net::Addr::Udp(IP("192.0.2.5"), 53)), false},
      {net::Addr(), false},
  };
  for (const auto& c : cases) {
    net::IpAddr ip = IP("203.0.113.9");
    uint16_t port = 7;
    ASSERT_EQ(ReadIpEndpoint(c.addr, ip, port), c.plain) << c.addr.String();
    if (!c.plain) {
      EXPECT_EQ(ip, IP("203.0.113.9"));
      EXPECT_EQ(port, 7);
      continue;
    }
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(c.addr));
    EXPECT_EQ(ip, m.DstIP) << c.addr.String();
    EXPECT_EQ(port, m.DstPort);
    EXPECT_TRUE(m.Host.empty());
  }
}

TEST(ConstantMetadata, SetRemoteAddr) {
  // Domain endpoint: port and host taken, a known address kept.
  Metadata m;
  m.DstIP = IP("198.51.100.7");
  ASSERT_TRUE(m.SetRemoteAddr(net::Addr::Domain("example.test", 443)));
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.Host, "example.test");
  EXPECT_EQ(m.DstIP.String(), "198.51.100.7");

  // Port 0: falls back to the text form.
  Metadata zero;
  ASSERT_TRUE(zero.SetRemoteAddr(net::Addr::Domain("text.test", 0)));
  EXPECT_EQ(zero.Host, "text.test");
  EXPECT_EQ(zero.DstPort, 0);

  // An IP endpoint is unmapped.
  Metadata ip;
  ASSERT_TRUE(ip.SetRemoteAddr(net::Addr::Tcp(IP("::ffff:10.0.0.1"), 8080)));
  EXPECT_EQ(ip.DstIP.String(), "10.0.0.1");
  EXPECT_EQ(ip.DstPort, 8080);

  // The real address under a custom one wins over the outer text.
  Metadata wrapped;
  ASSERT_TRUE(wrapped.SetRemoteAddr(
      net::Addr::Custom("udp", "ignored.test:1", net::Addr::Udp(IP("192.0.2.5"), 53))));
  EXPECT_EQ(wrapped.DstIP.String(), "192.0.2.5");
  EXPECT_EQ(wrapped.DstPort, 53);

  // A real address that cannot be read falls through to the outer text.
  Metadata fallthrough;
  ASSERT_TRUE(fallthrough.SetRemoteAddr(
      net::Addr::Custom("udp", "outer.test:9", net::Addr::Named("pipe", "no-port"))));
  EXPECT_EQ(fallthrough.Host, "outer.test");
  EXPECT_EQ(fallthrough.DstPort, 9);

  Metadata none;
  none.Host = "keep.test";
  EXPECT_TRUE(none.SetRemoteAddr(net::Addr()));
  EXPECT_EQ(none.Host, "keep.test");

  Metadata bad;
  EXPECT_FALSE(bad.SetRemoteAddr(net::Addr::Named("pipe", "no-port")));
}

TEST(ConstantMetadata, PureCloneAndSwap) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.test";
  m->DstIP = IP("192.0.2.1");
  m->DNSMode = DNSMode::Normal;
  EXPECT_EQ(Pure(m), m);

  for (auto mode : {DNSMode::Mapping, DNSMode::Hosts}) {
    m->DNSMode = mode;
    auto pure = Pure(m);
    ASSERT_NE(pure, m);
    EXPECT_EQ(pure->Host, "");
    EXPECT_EQ(m->Host, "example.test");
    EXPECT_EQ(pure->DstIP, m->DstIP);
  }
  m->DstIP = net::IpAddr();
  EXPECT_EQ(Pure(m), m);

  auto clone = m->Clone();
  clone->Host = "other.test";
  EXPECT_EQ(m->Host, "example.test");

  Metadata s;
  s.SrcIP = IP("192.0.2.1");
  s.SrcPort = 1;
  s.SrcIPASN = "src";
  s.SrcGeoIP = std::vector<std::string>{"CN"};
  s.DstIP = IP("192.0.2.2");
  s.DstPort = 2;
  s.Host = "stays.test";
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP.String(), "192.0.2.2");
  EXPECT_EQ(s.DstIP.String(), "192.0.2.1");
  EXPECT_EQ(s.SrcPort, 2);
  EXPECT_EQ(s.DstPort, 1);
  EXPECT_EQ(s.DstIPASN, "src");
  EXPECT_FALSE(s.SrcGeoIP.has_value());
  ASSERT_TRUE(s.DstGeoIP.has_value());
  EXPECT_EQ(s.Host, "stays.test");
}

TEST(ConstantMetadata, RuleHostPrefersSniffedHost) {
  Metadata m;
  m.Host = "host.test";
  EXPECT_EQ(m.RuleHost(), "host.test");
  m.SniffHost = "sniff.test";
  EXPECT_EQ(m.RuleHost(), "sniff.test");
}

TEST(ConstantChain, TextAndLast) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"DIRECT"}.String(), "DIRECT");
  Chain chain{"node-1", "Proxy"};
  EXPECT_EQ(chain.String(), "Proxy[node-1]");
  EXPECT_EQ(chain.Last(), "node-1");
  EXPECT_EQ((Chain{"a", "b", "c"}.String()), "c[a]");
}

TEST(ConstantEnums, NetWorkAndTypeTexts) {
  EXPECT_EQ(String(NetWork::TCP), "tcp");
  EXPECT_EQ(String(NetWork::UDP), "udp");
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  EXPECT_EQ(String(static_cast<NetWork>(5)), "invalid");
  nlohmann::json j = static_cast<NetWork>(5);
  EXPECT_EQ(j.dump(), "\"invalid\"");
  EXPECT_EQ(fmt::format("{}", NetWork::UDP), "udp");

  const std::pair<std::string_view, std::string_view> types[] = {{"HTTP", "HTTP"},
                                                                 {"HTTPS", "HTTPS"},
                                                                 {"Socks4", "SOCKS4"},
                                                                 {"Socks5", "SOCKS5"},
                                                                 {"ShadowSocks", "SHADOWSOCKS"},
                                                                 {"Vmess", "VMESS"},
                                                                 {"Vless", "VLESS"},
                                                                 {"Redir", "REDIR"},
                                                                 {"TProxy", "TPROXY"},
                                                                 {"Trojan", "TROJAN"},
                                                                 {"Tunnel", "TUNNEL"},
                                                                 {"Tun", "TUN"},
                                                                 {"Tuic", "TUIC"},
                                                                 {"Hysteria2", "HYSTERIA2"},
                                                                 {"AnyTLS", "ANYTLS"},
                                                                 {"Mieru", "MIERU"},
                                                                 {"Sudoku", "SUDOKU"},
                                                                 {"TrustTunnel", "TRUSTTUNNEL"},
                                                                 {"Inner", "INNER"}};
  for (size_t i = 0; i < std::size(types); ++i) {
    auto type = static_cast<Type>(i);
    EXPECT_EQ(String(type), types[i].first);
    auto parsed = ParseType(types[i].second);
    ASSERT_TRUE(parsed) << types[i].second;
    EXPECT_EQ(*parsed, type);
  }
  EXPECT_EQ(String(static_cast<Type>(19)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-1)), "Unknown");
  for (std::string_view bad : {"Socks5", "SOCKS", "http", ""}) {
    auto parsed = ParseType(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), fmt::format("unknown type: {}", bad));
  }
}

TEST(ConstantEnums, AdapterAndRuleTypeTexts) {
  const std::string_view adapters[] = {
      "Direct",       "Reject",   "RejectDrop", "Compatible", "Pass",        "Dns",
      "Relay",        "Selector", "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks",
      "ShadowsocksR", "Snell",    "Socks5",     "Http",       "Vmess",       "Vless",
      "Trojan",       "Hysteria", "Hysteria2",  "WireGuard",  "Tuic",        "Ssh",
      "Mieru",        "AnyTLS",   "Sudoku",     "Masque",     "TrustTunnel"};
  ASSERT_EQ(std::size(adapters), 29u);
  for (size_t i = 0; i < std::size(adapters); ++i) {
    EXPECT_EQ(String(static_cast<AdapterType>(i)), adapters[i]);
  }
  EXPECT_EQ(String(static_cast<AdapterType>(29)), "Unknown");
  EXPECT_EQ(fmt::format("{}", AdapterType::URLTest), "URLTest");

  const std::string_view rules[] = {"Domain",
                                    "DomainSuffix",
                                    "DomainKeyword",
                                    "DomainRegex",
                                    "DomainWildcard",
                                    "GeoSite",
                                    "GeoIP",
                                    "SrcGeoIP",
                                    "IPASN",
                                    "SrcIPASN",
                                    "IPCIDR",
                                    "SrcIPCIDR",
                                    "IPSuffix",
                                    "SrcIPSuffix",
                                    "SrcPort",
                                    "DstPort",
                                    "InPort",
                                    "DSCP",
                                    "InUser",
                                    "InName",
                                    "InType",
                                    "ProcessName",
                                    "ProcessPath",
                                    "ProcessNameRegex",
                                    "ProcessPathRegex",
                                    "ProcessNameWildcard",
                                    "ProcessPathWildcard",
                                    "RuleSet",
                                    "Network",
                                    "Uid",
                                    "SubRules",
                                    "Match",
                                    "AND",
                                    "OR",
                                    "NOT"};
  ASSERT_EQ(std::size(rules), 35u);
  for (size_t i = 0; i < std::size(rules); ++i) {
    EXPECT_EQ(String(static_cast<RuleType>(i)), rules[i]);
  }
  EXPECT_EQ(String(static_cast<RuleType>(35)), "Unknown");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
}

TEST(ConstantEnums, DnsTunAndFilterTexts) {
  EXPECT_EQ(String(DNSMode::Normal), "normal");
  EXPECT_EQ(String(DNSMode::FakeIP), "fake-ip");
  EXPECT_EQ(String(DNSMode::Mapping), "redir-host");
  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  EXPECT_EQ(String(static_cast<DNSMode>(4)), "unknown");
  EXPECT_EQ(String(DNSPrefer::IPv6Prefer), "ipv6-prefer");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  EXPECT_EQ(String(FilterMode::Rule), "rule");
  EXPECT_EQ(String(static_cast<FilterMode>(3)), "unknown");
  EXPECT_EQ(String(TUNStack::GVisor), "gVisor");
  EXPECT_EQ(String(TUNStack::System), "System");
  EXPECT_EQ(String(TUNStack::Mixed), "Mixed");
  EXPECT_EQ(String(static_cast<TUNStack>(3)), "unknown");
  EXPECT_EQ(HTTPVersion11, "http/1.1");
  EXPECT_EQ(HTTPVersion2, "h2");
  EXPECT_EQ(HTTPVersion3, "h3");
}

TEST(ConstantEnums, ParsingFromConfigurationText) {
  DNSMode mode = DNSMode::Normal;
  EXPECT_TRUE(UnmarshalText("Fake-IP", mode));
  EXPECT_EQ(mode, DNSMode::FakeIP);
  EXPECT_TRUE(UnmarshalText("REDIR-HOST", mode));
  EXPECT_EQ(mode, DNSMode::Mapping);
  auto hosts = UnmarshalText("hosts", mode);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().Text(), "invalid mode");
  EXPECT_EQ(mode, DNSMode::Mapping);

  DNSPrefer prefer = DNSPrefer::IPv4Only;
  EXPECT_TRUE(UnmarshalText("IpV6-PrEfEr", prefer));
  EXPECT_EQ(prefer, DNSPrefer::IPv6Prefer);
  EXPECT_TRUE(UnmarshalText("anything", prefer));
  EXPECT_EQ(prefer, DNSPrefer::DualStack);

  FilterMode filter = FilterMode::BlackList;
  EXPECT_TRUE(UnmarshalText("WhiteList", filter));
  EXPECT_EQ(filter, FilterMode::WhiteList);
  auto badFilter = UnmarshalText("grey", filter);
  ASSERT_FALSE(badFilter);
  EXPECT_EQ(badFilter.error().Text(), "invalid mode");

  TUNStack stack = TUNStack::System;
  EXPECT_TRUE(UnmarshalText("gVisor", stack));
  EXPECT_EQ(stack, TUNStack::GVisor);
  EXPECT_TRUE(UnmarshalText("MIXED", stack));
  EXPECT_EQ(stack, TUNStack::Mixed);
  auto badStack = UnmarshalText("lwip", stack);
  ASSERT_FALSE(badStack);
  EXPECT_EQ(badStack.error().Text(), "invalid tun stack");
}

}  // namespace
}  // namespace tessik::constant::metadata_test
