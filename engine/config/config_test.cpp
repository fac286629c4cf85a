#include "config/config.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "adapter/inbound/access.h"
#include "config/parsers.h"
#include "constant/path.h"
#include "hub/executor/general.h"
#include "listener/listener.h"
#include "testing/echo_peers.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/tls_peer.h"

namespace tessik::config {
namespace {

std::string LiveGeneral() {
  return GeneralJSON(executor::GetGeneral());
}

// A sub-rule diamond: each level's two lists both lead to the next level's pair, so a walk that
// does not remember finished lists visits 2^depth paths.
std::string Diamond(int depth) {
  std::string doc = "sub-rules:\n";
  for (int level = 0; level < depth; ++level) {
    for (char side : {'a', 'b'}) {
      doc += fmt::format("  L{}{}:\n", level, side);
      if (level + 1 < depth) {
        doc += fmt::format("    - SUB-RULE,(NETWORK,tcp),L{}a\n", level + 1);
        doc += fmt::format("    - SUB-RULE,(NETWORK,udp),L{}b\n", level + 1);
      }
      doc += "    - MATCH,DIRECT\n";
    }
  }
  doc += "rules:\n  - SUB-RULE,(NETWORK,tcp),L0a\n  - MATCH,DIRECT\n";
  return doc;
}

TEST(ParseTest, AnEmptyDocumentGivesTheBuiltInConfiguration) {
  auto config = Parse("");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_FALSE(config->DNS.Enable);
  std::vector<std::string> names;
  for (const auto& [name, proxy] : config->Proxies) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT",
                                             "REJECT-DROP"}));
  EXPECT_EQ(config->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector);
  EXPECT_EQ(config->Providers.at("default")->Count(), 2);
  EXPECT_TRUE(config->Rules.empty());
  ASSERT_NE(config->Hosts->Search("localhost"), nullptr);
  EXPECT_EQ(config->Hosts->Search("localhost")->Data().IPs[0].String(), "127.0.0.1");
  EXPECT_EQ(GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(config->General.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(config->Controller.Cors.AllowOrigins, std::vector<std::string>{"*"});
}

TEST(ParseTest, RulesSubRulesTunnelsAndUsers) {
  auto config = Parse(
      "authentication: [\"alice:pa:ss\", nocolon, \":\"]\n"
      "tunnels: [\"tcp,127.0.0.1:10001,192.0.2.1:80,GLOBAL\", {network: [udp], address: "
      "127.0.0.1:10002, target: 192.0.2.1:53}]\n"
      "sub-rules:\n  S1: [\"DOMAIN,a.test,REJECT\", \"SUB-RULE,(NETWORK,udp),S2\"]\n"
      "  S2: [\"MATCH,PASS\"]\n"
      "rules: [\"SUB-RULE,(NETWORK,tcp),S1\", \"DOMAIN-SUFFIX,b.test,REJECT-DROP\", "
      "\"MATCH,GLOBAL\"]\n");
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_EQ(config->Rules.size(), 3u);
  // The top-level rules carry counters; sub-rule lists hold the rules themselves.
  EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(config->Rules[0]), nullptr);
  ASSERT_EQ(config->SubRules->at("S1").size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(config->SubRules->at("S1")[0]),
            nullptr);
  EXPECT_EQ(config->Rules[2]->Adapter(), "GLOBAL");
  ASSERT_EQ(config->Users.size(), 2u);
  EXPECT_EQ(config->Users[0].User, "alice");
  EXPECT_EQ(config->Users[0].Pass, "pa:ss");
  EXPECT_EQ(config->Users[1].User, "");
  EXPECT_EQ(config->Tunnels.size(), 2u);
}

TEST(ParseTest, ADeepSubRuleDiamondParses) {
  auto config = Parse(Diamond(40));
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->SubRules->size(), 80u);
}

TEST(ParseTest, SubRuleChainsAreHeldToTheNestingBound) {
  ASSERT_TRUE(Parse(Diamond(100)));
  auto tooLong = Parse(Diamond(101));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(),
            "sub-rule[0:L99a] error: rule nested too deeply (more than 100 levels)");
  // A chain of 50 lists that ends in one of 60, which was walked first from its own start.
  std::string doc = "sub-rules:\n";
  auto chain = [&doc](char prefix, int lists, std::string last) {
    for (int i = 0; i < lists; ++i) {
      const std::string next = i + 1 < lists ? fmt::format("{}{:02}", prefix, i + 1) : last;
      doc += fmt::format("  {}{:02}: [\"SUB-RULE,(NETWORK,tcp),{}\", \"MATCH,DIRECT\"]\n", prefix,
                         i, next);
    }
  };
  chain('a', 60, "end");
  chain('b', 50, "a00");
  doc += "  end: [\"MATCH,DIRECT\"]\nrules: [\"MATCH,DIRECT\"]\n";
  auto joined = Parse(doc);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(),
            "sub-rule[0:b49] error: rule nested too deeply (more than 100 levels)");
}

TEST(ParseTest, TheLogShowsTheStepsAndAFailureRestoresTheGeodataSettings) {
  const std::string before = LiveGeneral();
  {
    testing::LogCapture log;
    ASSERT_TRUE(Parse("geodata-loader: standard\ngeosite-matcher: mph\n"));
    EXPECT_TRUE(log.Contains("Start initial configuration in progress"));
    EXPECT_TRUE(log.Contains("Geodata Loader mode: standard"));
    EXPECT_TRUE(log.Contains("Geosite Matcher implementation: mph"));
    EXPECT_TRUE(std::regex_search(
        log.Text(), std::regex("Initial configuration complete, total time: [0-9]+ms\n")))
        << log.Text();
  }
  testing::LogCapture log;
  auto config = Parse("geodata-loader: standard\nrules: [\"MATCH,nowhere\"]\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found");
  EXPECT_TRUE(log.Contains("Start initial configuration in progress"));
  EXPECT_TRUE(log.Contains("Geodata Loader mode: standard"));
  EXPECT_FALSE(log.Contains("Initial configuration complete"));
  EXPECT_EQ(LiveGeneral(), before);
}

TEST(ParseTest, BrokenDocumentsFailWithTheirMessageAndChangeNothing) {
  // Geo data files are looked for in an empty home and fetched from a closed loopback port.
  testing::TempDir home;
  const std::string ownHome = constant::path().HomeDir();
  constant::path().SetHomeDir(home.path());
  const std::string unsafeUI = constant::path().ErrNotSafePath("/nonexistent/ui").Text();
  const std::pair<std::string, std::string> cases[] = {
      // general and controller
      {"external-ui: /nonexistent/ui\n", unsafeUI},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"tunnels: [\"tcp,127.0.0.1:10001,192.0.2.1:80,GLOBL\"]\n", "tunnel proxy GLOBL not found"},
      // proxies, groups, providers
      {"proxies: [{name: a}]\n", "proxy 0: missing type"},
      {"proxies: [{name: a, type: carrier-pigeon}]\n",
       "proxy 0: unsupport proxy type: carrier-pigeon"},
      {"proxies: [{name: r, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: "
       "p,\n"
       "  plugin: restls, plugin-opts: {host: h.test, password: p, version-hint: tls13}}]\n",
       "proxy 0: ss 127.0.0.1:1 initialize restls-plugin error: restls is not supported"},
      {"proxy-groups: [{name: G, type: select}, {name: 5, type: select}]\n",
       "proxy group 1: missing name"},
      {"proxy-groups: [{name: G1, type: select, proxies: [G2]},\n"
       "  {name: G2, type: select, proxies: [G1]}, {name: G4, type: select, proxies: [G1]}]\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [G1 G2]"},
      {"proxy-groups: [{name: G, type: select, proxies: [G, DIRECT]}]\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [G]"},
      {"proxy-groups: [{name: G, type: select}, {name: G, type: fallback}]\n",
       "ProxyGroup G: duplicate group name"},
      {"proxy-providers: {default: {type: inline, payload: []}}\n",
       "can not defined a provider called `default`"},
      // rules, rule providers, sub-rules
      {"rules: [MATCH]\n", "rules[0] [MATCH] error: format invalid"},
      {"rules: [\"DOMAIN,a.test\"]\n", "rules[0] [DOMAIN,a.test] error: format invalid"},
      {"rules: [\"DOMAIN,a.test,NOPE\"]\n",
       "rules[0] [DOMAIN,a.test,NOPE] error: proxy [NOPE] not found"},
      {"rules: [\"SUB-RULE,(DOMAIN,a.test),S9\"]\n",
       "rules[0] [SUB-RULE,(DOMAIN,a.test),S9] error: sub-rule [S9] not found"},
      {"rules: [\"TELEPATHY,a,DIRECT\"]\n",
       "rules[0] [TELEPATHY,a,DIRECT] error: unsupported rule type: TELEPATHY"},
      {"rules: [\"RULE-SET,rs,DIRECT\"]\n",
       "rules[0] [RULE-SET,rs,DIRECT] error: rule set [rs] not found"},
      {"rules: [\"GEOIP,cn,DIRECT\"]\n", "rules[0] [GEOIP,cn,DIRECT] error: can't download MMDB: "},
      {"sub-rules: {S1: [\"SUB-RULE,(NETWORK,tcp),S2\"], S2: [\"SUB-RULE,(NETWORK,udp),S1\"]}\n",
       "sub-rule error: circular references [S1->S2->S1]"},
      {"sub-rules: {S1: [\"SUB-RULE,(NETWORK,tcp),DIRECT\"]}\n",
       "sub-rule[0:S1] error: [DIRECT] not found"},
      {"sub-rules: {\"\": [\"MATCH,DIRECT\"]}\n", "sub-rule name is empty"},
      {"sub-rules: {S1: [\"DOMAIN,a.test\"]}\n",
       "sub-rules[S1][0] [DOMAIN,a.test] error: format invalid"},
      {"rule-providers: {r: {type: carrier, behavior: domain}}\n",
       "unsupported vehicle type: carrier"},
      // DNS and hosts
      {"dns: {enable: true, nameserver: []}\n",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}\n",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
       "empty"},
      {"dns: {nameserver: [\"rcode://bogus\"]}\n",
       "DNS NameServer[0] format error: unsupported RCode type: bogus"},
      {"dns: {nameserver: [192.0.2.53, \"ftp://192.0.2.53\"]}\n",
       "DNS NameServer[1] unsupport scheme: ftp"},
      {"dns: {nameserver: [\"tls://192.0.2.53:dot\"]}\n",
       "DNS NameServer[0] format error: parse \"tls://192.0.2.53:dot\": invalid port \":dot\" "
       "after "
       "host"},
      {"dns: {proxy-server-nameserver-policy: {a.test: 192.0.2.53}}\n",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {default-nameserver: []}\n", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [dns.example.com]}\n", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [\"dhcp://eth0\"]}\n", "default nameserver should be pure IP"},
      {"dns: {fake-ip-range: \"2001:db8::/64\"}\n", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: \"\"}\n",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"DOMAIN,a.test,direct\"]}\n",
       "dns.fake-ip-filter[0] [DOMAIN,a.test,direct] error: invalid action 'direct', must be "
       "'fake-ip' or 'real-ip'"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "[\"MATCH,fake-ip\", \"IP-CIDR,10.0.0.0/8,real-ip\"]}\n",
       "dns.fake-ip-filter[1] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not "
       "supported, only domain-based rules allowed"},
      {"dns: {nameserver-policy: {\"a..test\": 192.0.2.53}}\n",
       "DNS ResoverRule invalid domain: a..test"},
      {"dns: {nameserver-policy: {\"geosite:cn,private\": 192.0.2.53}}\n",
       "can't download GeoSite.dat: "},
      {"dns: {fallback: [192.0.2.53]}\n",
       "load GeoIP dns fallback filter error, can't download MMDB: "},
      {"dns: {fallback: [192.0.2.53], fallback-filter: {geoip: false, ipcidr: [300.0.0.0/8]}}\n",
       "DNS FallbackIP[0] format error: "},
      {"hosts: {a.test: b.test, b.test: a.test}\n",
       "b.test, there is a cycle in domain name mapping"},
      {"hosts: {\"*.b.test\": x.b.test, a.test: y.b.test}\n",
       "a.test, there is a cycle in domain name mapping"},
      {"hosts: {h.test: [192.0.2.1, nope]}\n", "[192.0.2.1 nope] is not a valid value"},
      // listeners and sniffer
      {"listeners: [{name: l, type: carrier-pigeon, port: 10003}]\n",
       "listener 0: unsupport proxy type: carrier-pigeon"},
      {"listeners: [{name: l, type: mixed, port: 10003}, {name: l, type: http, port: 10004}]\n",
       "listener l is the duplicate name"},
      {"listeners: [{name: l, type: mixed, port: 10003}, {name: k, port: 10004}]\n",
       "listener 1: missing type"},
      {"listeners: [{name: t, type: tuic, listen: nowhere}]\n",
       "listener 0: ParseAddr(\"nowhere\"): unable to parse IP"},
      {"listeners: [{name: m, type: mixed, port: [10003]}]\n", "listener 0: "},
      {"sniffer: {sniff: {ssh: {ports: [22]}}}\n", "not find the sniffer[ssh]"},
      {"sniffer: {sniff: {tls: {ports: [70000]}}}\n", "invalid range: 70000"},
      {"sniffer: {force-domain: [\"a..test\"]}\n", "error in force-domain, error:invalid domain"},
      {"sniffer: {skip-dst-address: [10.0.0.0/33]}\n",
       "error in skip-dst-address, error:invalid prefix \"10.0.0.0/33\": prefix length out of "
       "range"},
  };
  const std::string before = LiveGeneral();
  for (const auto& [document, message] : cases) {
    testing::LogCapture log;
    auto config = Parse(
        "ipv6: false\ngeodata-loader: standard\ngeo-update-interval: 3\n"
        "geox-url: {geoip: \"http://127.0.0.1:1/GeoIP.dat\", mmdb: \"http://127.0.0.1:1/c.mmdb\",\n"
        "  asn: \"http://127.0.0.1:1/ASN.mmdb\", geosite: \"http://127.0.0.1:1/GeoSite.dat\"}\n" +
        document);
    ASSERT_FALSE(config) << document;
    EXPECT_TRUE(config.error().Text() == message ||
                (message.ends_with(": ") && config.error().Text().starts_with(message)))
        << document << " -> " << config.error().Text();
    EXPECT_FALSE(log.Contains("Initial configuration complete")) << document;
    EXPECT_EQ(LiveGeneral(), before) << document;
  }
  constant::path().SetHomeDir(ownHome);
}

// Parses on two threads: each waits for the configuration lock, so neither sees the other's
// temporary settings, and the live settings end as they began.
TEST(ParseTest, ConcurrentParsesLeaveTheLiveSettingsAsTheyWere) {
  const std::string before = LiveGeneral();
  auto run = [](std::string document, bool succeeds) {
    for (int i = 0; i < 100; ++i) {
      auto config = Parse(document);
      ASSERT_EQ(static_cast<bool>(config), succeeds) << (config ? "" : config.error().Text());
      if (config) {
        ASSERT_EQ(config->General.Mode, tunnel::TunnelMode::Global);
      }
    }
  };
  std::thread first(
      run, "mode: global\ntcp-concurrent: true\nrouting-mark: 7\nrules: [\"MATCH,DIRECT\"]\n",
      true);
  std::thread second(run, "mode: direct\nkeep-alive-idle: 9\nrules: [MATCH,nowhere]\n", false);
  first.join();
  second.join();
  EXPECT_EQ(LiveGeneral(), before);
}

TEST(ParseTest, WithoutIPv6TheIPv6FakeRangeIsDropped) {
  auto raw = UnmarshalRawConfig(
      "ipv6: false\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: \"fdfe::/64\"}\n");
  ASSERT_TRUE(raw);
  auto config = ParseRawConfig(*raw);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_NE(config->DNS.FakeIPPool, nullptr);
  EXPECT_EQ(config->DNS.FakeIPPool6, nullptr);
  EXPECT_FALSE(config->DNS.FakeIPRange6);
  EXPECT_TRUE(raw->DNS.FakeIPRange6.empty());
  EXPECT_TRUE(raw->Tun.Inet6Address.empty());

  // The gate runs before the range is read: a wrong family only fails where IPv6 is kept.
  raw = UnmarshalRawConfig("dns: {fake-ip-range6: 10.0.0.0/8}\n");
  ASSERT_TRUE(raw);
  auto dnsCfg = parseDNS(*raw, {});
  ASSERT_FALSE(dnsCfg);
  EXPECT_EQ(dnsCfg.error().Text(), "dns.fake-ip-range6 must be a IPv6 prefix");
}

// The configured listeners of the kinds the engine serves carry traffic once installed: each
// reaches an echo server through the profile's own DIRECT.
TEST(ParseTest, ConfiguredListenersServeTraffic) {
  testing::TcpEcho echo;
  testing::EngineTunnel engine;
  // What the core sets from the profile's "lan-allowed-ips" before it opens listeners.
  inbound::SetAllowedIPs(DefaultRawConfig().LanAllowedIPs);
  // Free ports may be taken by a test running beside this one before the listeners bind
  // them: pick again when a listener could not start.
  uint16_t mixed = 0, socks = 0, http = 0, forward = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::set<uint16_t> ports;
    while (ports.size() < 4) ports.insert(testing::FreeLoopbackPort());
    auto it = ports.begin();
    mixed = *it++, socks = *it++, http = *it++, forward = *it;
    auto config = Parse(
        fmt::format("listeners:\n"
                    "  - {{name: m, type: mixed, port: {}, listen: 127.0.0.1}}\n"
                    "  - {{name: s, type: socks, port: {}, listen: 127.0.0.1, udp: false}}\n"
                    "  - {{name: h, type: http, port: {}, listen: 127.0.0.1}}\n"
                    "  - {{name: f, type: tunnel, port: {}, listen: 127.0.0.1, network: [tcp], "
                    "target: \"127.0.0.1:{}\"}}\n"
                    "rules: [\"MATCH,DIRECT\"]\n",
                    mixed, socks, http, forward, echo.Port()));
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_EQ(config->Listeners.size(), 4u);
    EXPECT_EQ(config->Listeners.at("f")->Name(), "f");
    tunnel::UpdateProxies(config->Proxies, config->Providers);
    tunnel::UpdateRules(config->Rules, {}, config->RuleProviders);
    testing::LogCapture log;
    listener::PatchInboundListeners(config->Listeners, engine.Ptr(), true);
    if (!log.Contains("listen err")) break;
    listener::PatchInboundListeners({}, engine.Ptr(), true);
    mixed = 0;
  }
  ASSERT_NE(mixed, 0) << "no free ports for the listeners";

  const std::string target = fmt::format("127.0.0.1:{}", echo.Port());
  std::string socksConnect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  socksConnect += static_cast<char>(echo.Port() >> 8);
  socksConnect += static_cast<char>(echo.Port() & 0xff);
  struct Case {
    const char* name;
    uint16_t port;
    std::string greeting;  // what the client sends before its data
    size_t replySize;      // the bytes the listener answers the greeting with
  };
  const Case cases[] = {
      {"mixed as SOCKS5", mixed, std::string("\x05\x01\x00", 3) + socksConnect, 2 + 10},
      {"socks", socks, std::string("\x05\x01\x00", 3) + socksConnect, 2 + 10},
      {"mixed as HTTP", mixed, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target), 0},
      {"http", http, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target), 0},
      {"tunnel", forward, "", 0},
  };
  for (const Case& c : cases) {
    testing::RawClient client("127.0.0.1", c.port);
    ASSERT_TRUE(client.Ok()) << c.name;
    if (!c.greeting.empty()) {
      ASSERT_TRUE(client.Send(c.greeting)) << c.name;
    }
    if (c.replySize > 0) {
      EXPECT_EQ(client.Read(c.replySize).size(), c.replySize) << c.name;
    } else if (!c.greeting.empty()) {
      // An HTTP CONNECT answer ends with its blank line.
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = client.Read(1);
        if (more.empty()) break;
        head += more;
      }
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << c.name << ": " << head;
    }
    ASSERT_TRUE(client.Send("ping")) << c.name;
    EXPECT_EQ(client.Read(4), "ping") << c.name;
  }
  listener::PatchInboundListeners({}, engine.Ptr(), true);
  inbound::SetAllowedIPs({});
}

// The TUN and TUIC server records keep their sections; the device's IPv4 address is the start
// of the fake-IP range in a /30.
TEST(ParseTest, TunAndTuicServerRecords) {
  const struct {
    const char* dns;
    const char* address;
  } ranges[] = {
      {"", "198.18.0.1/30"},
      {"dns: {fake-ip-range: 10.0.0.1/8}\n", "10.0.0.1/30"},
      {"dns: {fake-ip-range: \"\"}\n", "198.18.0.1/30"},
  };
  for (const auto& r : ranges) {
    auto config = Parse(r.dns);
    ASSERT_TRUE(config) << r.dns << config.error().Text();
    ASSERT_EQ(config->General.Tun.Inet4Address.size(), 1u) << r.dns;
    EXPECT_EQ(config->General.Tun.Inet4Address[0].String(), r.address) << r.dns;
  }

  auto config = Parse("ipv6: true\n");
  ASSERT_TRUE(config) << config.error().Text();
  const listener::config::Tun& tun = config->General.Tun;
  EXPECT_FALSE(tun.Enable);
  EXPECT_EQ(tun.Stack, constant::TUNStack::GVisor);
  EXPECT_EQ(tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(tun.AutoRoute);
  EXPECT_TRUE(tun.AutoDetectInterface);
  EXPECT_TRUE(tun.RecvMsgX);
  if (verifyIP6()) {
    ASSERT_EQ(tun.Inet6Address.size(), 1u);
    EXPECT_EQ(tun.Inet6Address[0].String(), "fdfe:dcba:9876::1/126");
  } else {
    EXPECT_TRUE(tun.Inet6Address.empty());
  }

  config = Parse(
      "tun: {enable: true, device: utun9, stack: mixed, mtu: 1400, dns-hijack: [any:53],\n"
      "  route-exclude-address: [192.0.2.0/24], include-uid: [1000]}\n"
      "tuic-server: {enable: true, listen: \"127.0.0.1:10443\", token: [t1],\n"
      "  users: {00000000-0000-0000-0000-000000000001: pw}, certificate: c.pem,\n"
      "  private-key: k.pem, congestion-controller: bbr, max-idle-time: 20000, cwnd: 32}\n");
  ASSERT_TRUE(config) << config.error().Text();
  const listener::config::Tun& set = config->General.Tun;
  EXPECT_TRUE(set.Enable);
  EXPECT_EQ(set.Device, "utun9");
  EXPECT_EQ(set.Stack, constant::TUNStack::Mixed);
  EXPECT_EQ(set.MTU, 1400u);
  EXPECT_EQ(set.DNSHijack, std::vector<std::string>{"any:53"});
  ASSERT_TRUE(set.RouteExcludeAddress);
  EXPECT_EQ((*set.RouteExcludeAddress)[0].String(), "192.0.2.0/24");
  EXPECT_EQ(set.IncludeUID, std::vector<uint32_t>{1000});
  const listener::config::TuicServer& tuic = config->General.TuicServer;
  EXPECT_TRUE(tuic.Enable);
  EXPECT_EQ(tuic.Listen, "127.0.0.1:10443");
  EXPECT_EQ(tuic.Token, std::vector<std::string>{"t1"});
  EXPECT_EQ(tuic.Users.at("00000000-0000-0000-0000-000000000001"), "pw");
  EXPECT_EQ(tuic.Certificate, "c.pem");
  EXPECT_EQ(tuic.PrivateKey, "k.pem");
  EXPECT_EQ(tuic.CongestionController, "bbr");
  EXPECT_EQ(tuic.MaxIdleTime, 20000);
  EXPECT_EQ(tuic.AuthenticationTimeout, 1000);
  EXPECT_EQ(tuic.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(tuic.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(tuic.CWND, 32);
}

}  // namespace
}  // namespace tessik::config
