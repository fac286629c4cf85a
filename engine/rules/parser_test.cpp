// The rule language end to end: a rule line is cut, parsed and matched against connections
// described in a small key=value language. One table covers the parser's and every matcher's
// edge cases; behaviour that needs more set-up (sub-rules, rule sets, geo data, the wrapper)
// has its own tests.

#include "rules/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run_task.h"

namespace tessik::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;

// A connection as "key=value;key=value". Keys: host, sniff, dst, src, sport, dport, inport,
// net (tcp/udp), type (inbound kind), inname, inuser, dscp, proc, path; resolve=<ip> is what
// the tunnel's lazy resolution would fill into DstIP, find=<name>|<path> what its process
// look-up would fill.
struct Probe {
  Metadata metadata;
  std::string resolveTo;
  std::string findProcess;
};

Probe ParseProbe(std::string_view text) {
  Probe p;
  Metadata& m = p.metadata;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    const std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const size_t eq = item.find('=');
    const std::string key(item.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    auto ip = [&] {
      auto parsed = net::IpAddr::Parse(value);
      EXPECT_TRUE(parsed.has_value()) << value;
      return parsed.value_or(net::IpAddr());
    };
    auto num = [&] { return static_cast<uint16_t>(std::stoi(value)); };
    if (key == "host") {
      m.Host = value;
    } else if (key == "sniff") {
      m.SniffHost = value;
    } else if (key == "dst") {
      m.DstIP = ip();
    } else if (key == "src") {
      m.SrcIP = ip();
    } else if (key == "sport") {
      m.SrcPort = num();
    } else if (key == "dport") {
      m.DstPort = num();
    } else if (key == "inport") {
      m.InPort = num();
    } else if (key == "net") {
      m.NetWork = value == "udp" ? constant::NetWork::UDP : constant::NetWork::TCP;
    } else if (key == "type") {
      m.Type = constant::ParseType(value).value();
    } else if (key == "inname") {
      m.InName = value;
    } else if (key == "inuser") {
      m.InUser = value;
    } else if (key == "dscp") {
      m.DSCP = static_cast<uint8_t>(num());
    } else if (key == "proc") {
      m.Process = value;
    } else if (key == "path") {
      m.ProcessPath = value;
    } else if (key == "resolve") {
      p.resolveTo = value;
    } else if (key == "find") {
      p.findProcess = value;
    } else if (!key.empty()) {
      ADD_FAILURE() << "unknown probe key " << key;
    }
  }
  return p;
}

// Matches through Match and, on a fresh copy of the connection, through TryMatch: when the
// latter answers at once, both must agree.
bool RunProbe(constant::Rule& rule, std::string_view text, std::string& target) {
  auto run = [&](bool immediate) -> std::optional<constant::RuleMatch> {
    Probe probe = ParseProbe(text);
    RuleMatchHelper helper;
    helper.ResolveIP = [&]() -> Task<void> {
      if (!probe.resolveTo.empty()) probe.metadata.DstIP = *net::IpAddr::Parse(probe.resolveTo);
      co_return;
    };
    helper.FindProcess = [&]() -> Task<void> {
      if (const size_t bar = probe.findProcess.find('|'); bar != std::string::npos) {
        probe.metadata.Process = probe.findProcess.substr(0, bar);
        probe.metadata.ProcessPath = probe.findProcess.substr(bar + 1);
      }
      co_return;
    };
    if (immediate) {
      const auto now = rule.TryMatch(probe.metadata, helper);
      if (now.Waits()) return std::nullopt;
      return now.ToRuleMatch();
    }
    return testing::RunTask(rule.Match(probe.metadata, helper));
  };
  const auto awaited = run(false);
  if (const auto now = run(true)) {
    EXPECT_EQ(now->matched, awaited->matched) << "TryMatch disagrees on " << text;
    EXPECT_EQ(now->adapter, awaited->adapter) << "TryMatch disagrees on " << text;
  }
  target = awaited->adapter;
  return awaited->matched;
}

struct Expect {
  const char* probe;
  bool match;
};

struct Case {
  const char* line;
  // Either an error text ("~" in front: a part of it) or the parsed rule's properties.
  const char* error;
  const char* type = "";
  const char* payload = "";
  const char* target = "";
  std::vector<Expect> probes = {};
};

// clang-format off
const Case kCases[] = {
    // --- cutting the line ---
    {"domain,Example.COM,Proxy", "", "Domain", "example.com", "Proxy",
     {{"host=example.com", true}, {"host=a.example.com", false}}},
    {"DOMAIN , a.com , P", "", "Domain", "a.com", "P", {{"host=a.com", true}}},
    {"DOMAIN,\ta.com,P", "", "Domain", "\ta.com", "P", {{"host=a.com", false}}},
    {"DOMAIN", "missing subsequent parameters: DOMAIN"},
    {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
    {"DOMAIN,a.com", "", "Domain", "a.com", "", {}},
    {"MATCH,DIRECT", "", "Match", "", "DIRECT", {{"", true}, {"host=x;net=udp", true}}},
    {"MATCH,DIRECT,x", "", "Match", "", "DIRECT", {}},
    {"UID,1000,DIRECT", "uid rule not support this platform"},
    {"FOO,bar,P", "unsupported rule type: FOO"},
    {"DOMAIN-REGEX,^a,b$,DIRECT", "", "DomainRegex", "^a,b$", "DIRECT", {{"host=a,b", true}}},
    {"DOMAIN-REGEX,^a$,DIRECT,no-resolve", "", "DomainRegex", "^a$,DIRECT", "no-resolve", {}},

    // --- domain kinds: the sniffed host first, DOMAIN-WILDCARD reads Host only ---
    {"DOMAIN,a.com,P", "", "Domain", "a.com", "P",
     {{"sniff=a.com;host=b.com", true}, {"sniff=b.com;host=a.com", false},
      {"host=A.COM", false}, {"", false}}},
    {"DOMAIN-SUFFIX,Example.com,P", "", "DomainSuffix", "example.com", "P",
     {{"host=example.com", true}, {"host=a.b.example.com", true},
      {"host=badexample.com", false}, {"host=com", false}, {"sniff=x.example.com", true}}},
    {"DOMAIN-KEYWORD,Goo,P", "", "DomainKeyword", "goo", "P",
     {{"host=www.google.com", true}, {"host=gmail.com", false}}},
    {"DOMAIN-WILDCARD,*.Example.com,P", "", "DomainWildcard", "*.example.com", "P",
     {{"host=a.b.example.com", true}, {"host=example.com", false},
      {"sniff=a.example.com;host=b.com", false}, {"sniff=zzz;host=x.example.com", true}}},
    {"DOMAIN-WILDCARD,*,P", "", "DomainWildcard", "*", "P", {{"", true}}},
    {"DOMAIN-WILDCARD,a?c.com,P", "", "DomainWildcard", "a?c.com", "P",
     {{"host=abc.com", true}, {"host=ac.com", false}}},
    {"DOMAIN-REGEX,^(a|b)\\.com$,P", "", "DomainRegex", "^(a|b)\\.com$", "P",
     {{"host=B.com", true}, {"host=c.com", false}, {"sniff=a.com;host=c.com", true}}},
    {"DOMAIN-REGEX,(a,P", "~missing closing parenthesis"},
    {"DOMAIN-REGEX,^(a+)+$,P", "", "DomainRegex", "^(a+)+$", "P",
     {{"host=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", false}, {"host=aaa", true}}},

    // --- address kinds, flags and resolution ---
    {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "", "IPCIDR", "10.0.0.0/8", "DIRECT",
     {{"dst=10.1.2.3", true}, {"host=x.com;resolve=10.0.0.1", false}, {"dst=11.0.0.1", false}}},
    {"IP-CIDR,10.0.0.0/8,DIRECT", "", "IPCIDR", "10.0.0.0/8", "DIRECT",
     {{"host=x.com;resolve=10.0.0.1", true}, {"dst=::ffff:10.1.2.3", true},
      {"dst=2001:db8::1", false}, {"host=x.com", false}}},
    {"IP-CIDR,10.0.0.0/8,DIRECT,src", "", "SrcIPCIDR", "10.0.0.0/8", "DIRECT",
     {{"src=10.9.9.9", true}, {"dst=10.0.0.1", false},
      {"src=1.1.1.1;host=x;resolve=10.0.0.1", false}}},
    {"IP-CIDR,10.0.0.0/8,DIRECT,SRC", "", "IPCIDR", "10.0.0.0/8", "DIRECT",
     {{"host=x;resolve=10.0.0.1", true}}},
    {"IP-CIDR,10.0.0.0/8,DIRECT,foo,no-resolve", "", "IPCIDR", "10.0.0.0/8", "DIRECT",
     {{"host=x;resolve=10.0.0.1", false}}},
    {"IP-CIDR6,2001:db8::/32,P", "", "IPCIDR", "2001:db8::/32", "P",
     {{"dst=2001:db8::1", true}, {"dst=1.2.3.4", false}}},
    {"IP-CIDR,10.1.2.3/8,P", "", "IPCIDR", "10.1.2.3/8", "P", {{"dst=10.200.0.1", true}}},
    {"IP-CIDR,fe80::/10,P", "", "IPCIDR", "fe80::/10", "P", {{"dst=fe80::1%eth0", true}}},
    {"IP-CIDR,10.0.0.1,P", "payloadRule error"},
    {"IP-CIDR,10.0.0.0/33,P", "payloadRule error"},
    {"SRC-IP-CIDR,192.168.0.0/16,P", "", "SrcIPCIDR", "192.168.0.0/16", "P",
     {{"src=192.168.1.1", true}, {"dst=192.168.1.1", false}}},
    {"IP-SUFFIX,0.0.0.5/8,P", "", "IPSuffix", "0.0.0.5/8", "P",
     {{"dst=1.2.3.5", true}, {"dst=9.9.9.5", true}, {"dst=1.2.3.6", false},
      {"dst=::ffff:7.7.7.5", true}}},
    {"IP-SUFFIX,1.2.3.4/32,P", "", "IPSuffix", "1.2.3.4/32", "P",
     {{"dst=1.2.3.4", true}, {"dst=0.2.3.4", false}}},
    {"IP-SUFFIX,0.0.0.3/4,P", "", "IPSuffix", "0.0.0.3/4", "P",
     {{"dst=1.1.1.19", true}, {"dst=1.1.1.20", false}}},
    {"IP-SUFFIX,::1/16,P", "", "IPSuffix", "::1/16", "P",
     {{"dst=0.0.0.1", false}, {"dst=2001::1", true}}},
    {"IP-SUFFIX,0.0.0.0/0,P", "", "IPSuffix", "0.0.0.0/0", "P",
     {{"dst=8.8.8.8", true}, {"dst=::1", false}, {"host=x", false}}},
    {"SRC-IP-SUFFIX,0.0.0.1/8,P", "", "SrcIPSuffix", "0.0.0.1/8", "P", {{"src=10.0.0.1", true}}},
    {"IP-SUFFIX,1.2.3.4,P", "payloadRule error"},
    {"GEOIP,LAN,DIRECT", "", "GeoIP", "lan", "DIRECT",
     {{"dst=192.168.1.1", true}, {"dst=127.0.0.1", true}, {"dst=fe80::1", true},
      {"dst=0.0.0.0", true}, {"dst=172.31.0.1", true}, {"dst=fd00::1", true},
      {"dst=::ffff:10.0.0.1", true}, {"dst=224.0.0.1", true}, {"dst=8.8.8.8", false},
      {"dst=172.32.0.1", false}}},
    {"GEOIP,lan,DIRECT,no-resolve", "", "GeoIP", "lan", "DIRECT",
     {{"host=x;resolve=10.0.0.1", false}}},
    {"GEOIP,lan,DIRECT", "", "GeoIP", "lan", "DIRECT", {{"host=x;resolve=10.0.0.1", true}}},
    {"SRC-GEOIP,lan,DIRECT", "", "SrcGeoIP", "lan", "DIRECT",
     {{"src=10.0.0.1", true}, {"dst=10.0.0.1", false}}},
    {"GEOIP,lan,DIRECT,src", "", "SrcGeoIP", "lan", "DIRECT", {{"src=10.0.0.1", true}}},

    // --- ports and DSCP ---
    {"DST-PORT,80/443/8000-8080,P", "", "DstPort", "80/443/8000-8080", "P",
     {{"dport=80", true}, {"dport=443", true}, {"dport=8042", true}, {"dport=81", false}}},
    {"DST-PORT,8080-8000,P", "", "DstPort", "8080-8000", "P", {{"dport=8042", true}}},
    {"SRC-PORT,[1000-2000],P", "", "SrcPort", "[1000-2000]", "P",
     {{"sport=1500", true}, {"dport=1500", false}}},
    {"IN-PORT,7890,P", "", "InPort", "7890", "P", {{"inport=7890", true}, {"dport=7890", false}}},
    {"DST-PORT,*,P", "payloadRule error"},
    {"DST-PORT, ,P", "missing subsequent parameters: DST-PORT"},
    {"DST-PORT,abc,P", "payloadRule error, invalid range: abc"},
    {"DST-PORT,70000,P", "payloadRule error, invalid range: 70000"},
    {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,P",
     "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
    {"DSCP,*,P", "", "DSCP", "*", "P", {{"dscp=0", true}, {"dscp=63", true}}},
    {"DSCP,46,P", "", "DSCP", "46", "P", {{"dscp=46", true}, {"dscp=45", false}}},
    {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
    {"DSCP,10-70,P", "DSCP couldn't be negative or exceed 63"},
    {"DSCP,x,P", "parse DSCP rule fail: invalid range: x"},

    // --- processes: looked up first, compared without case ---
    {"PROCESS-NAME,chrome.exe,P", "", "ProcessName", "chrome.exe", "P",
     {{"proc=Chrome.EXE", true}, {"proc=chrome", false}, {"", false},
      {"find=CHROME.exe|C:\\x\\CHROME.exe", true}}},
    {"PROCESS-NAME,Ärger.exe,P", "", "ProcessName", "Ärger.exe", "P", {{"proc=ärger.EXE", true}}},
    {"PROCESS-PATH,C:\\Apps\\X.exe,P", "", "ProcessPath", "C:\\Apps\\X.exe", "P",
     {{"path=c:\\apps\\x.EXE", true}, {"proc=X.exe", false}}},
    {"PROCESS-NAME-WILDCARD,*,P", "", "ProcessNameWildcard", "*", "P", {{"", true}}},
    {"PROCESS-NAME-WILDCARD,chr*,P", "", "ProcessNameWildcard", "chr*", "P",
     {{"proc=CHROME.exe", true}, {"", false}}},
    {"PROCESS-PATH-WILDCARD,C:\\Program Files\\*,P", "", "ProcessPathWildcard",
     "C:\\Program Files\\*", "P",
     {{"path=c:\\PROGRAM FILES\\app\\x.exe", true}, {"path=D:\\x.exe", false}}},
    {"PROCESS-NAME-REGEX,^CHROME,P", "", "ProcessNameRegex", "^CHROME", "P",
     {{"proc=chrome.exe", true}, {"proc=xchrome", false}}},
    {"PROCESS-PATH-REGEX,(a|b),c$,P", "", "ProcessPathRegex", "(a|b),c$", "P",
     {{"path=/x/b,c", true}}},
    {"PROCESS-NAME-REGEX,[,P", "~missing terminating ]"},

    // --- network and inbound ---
    {"NETWORK,udp,P", "", "Network", "udp", "P", {{"net=udp", true}, {"net=tcp", false}}},
    {"network,Tcp,P", "", "Network", "tcp", "P", {{"", true}}},
    {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
    {"IN-TYPE,socks/http,P", "", "InType", "SOCKS/HTTP", "P",
     {{"type=SOCKS4", true}, {"type=SOCKS5", true}, {"type=HTTP", true},
      {"type=HTTPS", false}}},
    {"IN-TYPE,socks/bogus,P", "unknown type: BOGUS"},
    {"IN-TYPE,http//tun,P", "in type couldn't be empty"},
    {"IN-NAME,a//b,P", "in name couldn't be empty"},
    {"IN-NAME,mixed/ tun-in ,P", "", "InName", "mixed/ tun-in", "P",
     {{"inname=tun-in", true}, {"inname=Mixed", false}}},
    {"IN-USER,alice/bob,P", "", "InUser", "alice/bob", "P",
     {{"inuser=bob", true}, {"inuser=carol", false}}},
    {"IN-USER,/,P", "in user couldn't be empty"},
    {"RULE-SET,my-set,P,src", "", "RuleSet", "my-set", "P", {{"src=1.1.1.1", false}}},

    // --- logic rules ---
    {"AND,((DOMAIN,a.com),(NETWORK,UDP)),P", "", "AND", "((Domain,a.com) && (Network,udp))", "P",
     {{"host=a.com;net=udp", true}, {"host=a.com;net=tcp", false}, {"host=b.com;net=udp", false}}},
    {"AND,(DOMAIN,a.com),P", "", "AND", "()", "P", {{"", true}}},
    {"OR,(DOMAIN,a.com),P", "", "OR", "()", "P", {{"host=a.com", false}}},
    {"NOT,(DOMAIN,a.com),P", "not rule must contain one rule"},
    {"NOT,((DOMAIN,a)),P", "", "NOT", "(!(Domain,a))", "P", {{"host=a", false}, {"host=b", true}}},
    {"NOT,((DOMAIN,a),(DOMAIN,b)),P", "not rule must contain one rule"},
    {"AND,((MATCH)),P", "unsupported rule type [MATCH] on logic rule"},
    {"AND,((SUB-RULE,(DOMAIN,a))),P", "unsupported rule type [SUB-RULE] on logic rule"},
    {"AND,((),(DOMAIN,a)),P", "[] format is error"},
    {"AND,((DOMAIN)),P", "missing subsequent parameters: DOMAIN"},
    {"AND,((FOO,x)),P", "unsupported rule type: FOO"},
    {"AND,((DOMAIN,a))),P", "missing '('"},
    {"AND,(DOMAIN,a,P", "payload format error"},
    {"AND,(((DOMAIN,a)),P", "format error is missing )"},
    {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,TCP)),P", "", "AND",
     "((DomainRegex,^(a|b)\\.com$) && (Network,tcp))", "P",
     {{"host=b.com;net=tcp", true}, {"host=c.com;net=tcp", false}}},
    {"AND,((IP-CIDR,1.1.1.0/24,no-resolve)),P", "", "AND", "((IPCIDR,1.1.1.0/24))", "P",
     {{"host=x;resolve=1.1.1.1", false}, {"dst=1.1.1.1", true}}},
    {"OR,((AND,((DOMAIN,a),(NETWORK,TCP))),(DOMAIN,b)),P", "", "OR",
     "((AND,((Domain,a) && (Network,tcp))) || (Domain,b))", "P",
     {{"host=a;net=tcp", true}, {"host=a;net=udp", false}, {"host=b;net=udp", true}}},
    {"or,( (DOMAIN,a) , (DOMAIN,b) ),P", "", "OR", "((Domain,a) || (Domain,b))", "P",
     {{"host=b", true}}},
};
// clang-format on

TEST(RuleParserTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const common::RulePayload cut = common::ParseRulePayload(c.line, true);
    auto rule = ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr);
    const std::string wantError = c.error;
    if (!wantError.empty()) {
      ASSERT_FALSE(rule.has_value());
      if (wantError[0] == '~') {
        EXPECT_NE(rule.error().Text().find(wantError.substr(1)), std::string::npos)
            << rule.error().Text();
      } else {
        EXPECT_EQ(rule.error().Text(), wantError);
      }
      continue;
    }
    ASSERT_TRUE(rule.has_value()) << rule.error().Text();
    EXPECT_EQ(constant::String((*rule)->RuleType()), c.type);
    EXPECT_EQ((*rule)->Payload(), c.payload);
    EXPECT_EQ((*rule)->Adapter(), c.target);
    for (const Expect& e : c.probes) {
      std::string target;
      EXPECT_EQ(RunProbe(**rule, e.probe, target), e.match) << "probe: " << e.probe;
      EXPECT_EQ(target, e.match ? c.target : "") << "probe: " << e.probe;
    }
  }
}

TEST(RuleParserTest, ParseRulePayload) {
  struct Case {
    const char* line;
    bool needTarget;
    common::RulePayload want;
  };
  const Case cases[] = {
      {"domain,Example.COM,Proxy", true, {"DOMAIN", "Example.COM", "Proxy", {}}},
      {"DST-PORT,443,x,y", false, {"DST-PORT", "443", "", {"x", "y"}}},
      {"DST-PORT,443,x,y", true, {"DST-PORT", "443", "x", {"y"}}},
      {"IP-CIDR,1.0.0.0/8,P,no-resolve,src",
       true,
       {"IP-CIDR", "1.0.0.0/8", "P", {"no-resolve", "src"}}},
      {"MATCH,DIRECT,x", false, {"MATCH", "", "DIRECT", {}}},
      {"DOMAIN", true, {"DOMAIN", "", "", {}}},
      {"AND,((DOMAIN,a),(DOMAIN,b)),P", true, {"AND", "((DOMAIN,a),(DOMAIN,b))", "P", {}}},
      {"AND,((DOMAIN,a),(DOMAIN,b))", false, {"AND", "((DOMAIN,a),(DOMAIN,b))", "", {}}},
      {"SUB-RULE,(NETWORK,UDP),list", true, {"SUB-RULE", "(NETWORK,UDP)", "list", {}}},
      {" process-path-regex , a , b ,P", true, {"PROCESS-PATH-REGEX", "a,b", "P", {}}},
      {"", true, {"", "", "", {}}},
  };
  for (const auto& c : cases) {
    const auto got = common::ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(got.type, c.want.type) << c.line;
    EXPECT_EQ(got.payload, c.want.payload) << c.line;
    EXPECT_EQ(got.target, c.want.target) << c.line;
    EXPECT_EQ(got.params, c.want.params) << c.line;
  }
}

TEST(RuleParserTest, TypeIsComparedExactly) {
  auto rule = ParseRule("domain", "a.com", "P", {}, nullptr);
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().Text(), "unsupported rule type: domain");
}

}  // namespace
}  // namespace tessik::rules
