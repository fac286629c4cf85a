// Matcher lists and DNS settings against stand-ins for the geo data and for rule providers.

#include <gtest/gtest.h>

#include <any>
#include <set>

#include "config/parsers.h"
#include "rules/common/geo.h"
#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/provider/rule_set.h"
#include "testing/log_capture.h"

namespace tessik::config {
namespace {

using constant::provider::RuleBehavior;

// Every site list holds the names under ".cn"; every IP list the addresses 1.x.x.x.
class FakeGeo final : public rules::common::GeoData {
 public:
  class Sites final : public rules::common::GeoSiteMatcher {
   public:
    int64_t Count() const override { return 1; }
    bool ApplyDomain(std::string_view domain) const override { return domain.ends_with(".cn"); }
  };
  Status InitGeoIP() override { return {}; }
  Status InitGeoSite() override { return {}; }
  Status InitASN() override { return {}; }
  bool GeodataMode() const override { return false; }
  Result<std::shared_ptr<const rules::common::GeoIPMatcher>> LoadGeoIPMatcher(
      std::string_view) override {
    return Fail("not geodata mode");
  }
  Result<std::shared_ptr<const rules::common::GeoSiteMatcher>> LoadGeoSiteMatcher(
      std::string_view name) override {
    sites.push_back(std::string(name));
    return std::make_shared<Sites>();
  }
  std::vector<std::string> LookupCode(const net::IpAddr& ip) override {
    return ip.Is4() && ip.Bytes()[0] == 1 ? std::vector<std::string>{"cn"}
                                          : std::vector<std::string>{};
  }
  ASNRecord LookupASN(const net::IpAddr&) override { return {}; }

  std::vector<std::string> sites;
};

// A rule set of exact names and addresses.
class FakeRuleProvider final : public constant::provider::RuleProvider {
 public:
  FakeRuleProvider(std::string name, RuleBehavior behavior, std::set<std::string> entries)
      : name_(std::move(name)), behavior_(behavior), entries_(std::move(entries)) {}
  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return static_cast<int64_t>(entries_.size()); }
  Task<bool> Match(constant::Metadata& metadata, constant::RuleMatchHelper&) override {
    co_return entries_.contains(metadata.Host) ||
        (metadata.DstIP.IsValid() && entries_.contains(metadata.DstIP.String()));
  }
  std::any Strategy() const override { return {}; }

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::set<std::string> entries_;
};

class MatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules::common::SetGeoData(geo_);
    providers_["domains"] = std::make_shared<FakeRuleProvider>("domains", RuleBehavior::Domain,
                                                               std::set<std::string>{"set.test"});
    providers_["addresses"] = std::make_shared<FakeRuleProvider>(
        "addresses", RuleBehavior::IPCIDR, std::set<std::string>{"192.0.2.9"});
    providers_["classical"] = std::make_shared<FakeRuleProvider>(
        "classical", RuleBehavior::Classical, std::set<std::string>{"c.test", "192.0.2.10"});
    rules::provider::SetRuleProviderLookup(
        [this](std::string_view name) -> constant::provider::RuleProviderPtr {
          auto it = providers_.find(name);
          return it == providers_.end() ? nullptr : it->second;
        });
  }
  void TearDown() override {
    rules::common::SetGeoData(nullptr);
    rules::provider::SetRuleProviderLookup(nullptr);
  }

  std::shared_ptr<FakeGeo> geo_ = std::make_shared<FakeGeo>();
  tunnel::RuleProviderMap providers_;
};

TEST_F(MatchersTest, DomainListsMixGeoSitesRuleSetsAndPlainNames) {
  auto matchers = parseDomain({"+.plain.test", "GEOSITE:cn,private", "rule-set:domains"}, nullptr,
                              "test.context", providers_);
  ASSERT_TRUE(matchers) << matchers.error().Text();
  ASSERT_EQ(matchers->size(), 4u);
  EXPECT_EQ(geo_->sites, (std::vector<std::string>{"cn", "private"}));
  auto geosite = std::dynamic_pointer_cast<const rules::common::GEOSITE>((*matchers)[0]);
  ASSERT_NE(geosite, nullptr);
  EXPECT_EQ(geosite->Adapter(), "test.context");
  EXPECT_TRUE((*matchers)[0]->MatchDomain("www.example.cn"));
  EXPECT_TRUE((*matchers)[2]->MatchDomain("set.test"));
  EXPECT_FALSE((*matchers)[2]->MatchDomain("other.test"));
  EXPECT_TRUE((*matchers)[3]->MatchDomain("plain.test"));
  EXPECT_TRUE((*matchers)[3]->MatchDomain("a.plain.test"));

  auto none = parseDomain({}, nullptr, "test.context", providers_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  DomainSetTrie prefilled;
  ASSERT_TRUE(prefilled.Insert("pre.test", true));
  auto one = parseDomain({}, &prefilled, "test.context", providers_);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0]->MatchDomain("pre.test"));

  auto bad = parseDomain({"a..test"}, nullptr, "test.context", providers_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid domain");
}

TEST_F(MatchersTest, RuleSetsAreCheckedForTheirBehaviour) {
  auto wrong = parseDomain({"rule-set:addresses"}, nullptr, "ctx", providers_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "rule provider type error, except domain,actual IPCIDR");
  auto missing = parseDomain({"rule-set:nothing"}, nullptr, "ctx", providers_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found rule-set: nothing");
  auto wrongIP = parseIPCIDR({"rule-set:domains"}, nullptr, "ctx", providers_);
  ASSERT_FALSE(wrongIP);
  EXPECT_EQ(wrongIP.error().Text(), "rule provider type error, except ipcidr,actual Domain");

  testing::LogCapture log;
  auto classical = parseDomain({"rule-set:classical"}, nullptr, "ctx", providers_);
  ASSERT_TRUE(classical);
  EXPECT_TRUE(
      log.Contains("classical provider is Classical, only matching it contain domain rule"));
  EXPECT_TRUE((*classical)[0]->MatchDomain("c.test"));
  auto classicalIP = parseIPCIDR({"rule-set:classical"}, nullptr, "ctx", providers_);
  ASSERT_TRUE(classicalIP);
  EXPECT_TRUE(log.Contains("classical provider is Classical, only matching it contain ip rule"));
  EXPECT_TRUE((*classicalIP)[0]->MatchIp(*net::IpAddr::Parse("192.0.2.10")));
}

TEST_F(MatchersTest, AddressListsPutGeoIPFirstAndRangesLast) {
  auto matchers = parseIPCIDR({"10.0.0.0/8", "geoip:CN", "rule-set:addresses", "2001:db8::/32"},
                              nullptr, "sniffer.skip-dst-address", providers_);
  ASSERT_TRUE(matchers) << matchers.error().Text();
  ASSERT_EQ(matchers->size(), 3u);
  auto geoip = std::dynamic_pointer_cast<const rules::common::GEOIP>((*matchers)[0]);
  ASSERT_NE(geoip, nullptr);
  EXPECT_EQ(geoip->Country(), "cn");
  EXPECT_TRUE((*matchers)[0]->MatchIp(*net::IpAddr::Parse("1.2.3.4")));
  EXPECT_TRUE((*matchers)[1]->MatchIp(*net::IpAddr::Parse("192.0.2.9")));
  EXPECT_TRUE((*matchers)[2]->MatchIp(*net::IpAddr::Parse("10.9.9.9")));
  EXPECT_TRUE((*matchers)[2]->MatchIp(*net::IpAddr::Parse("2001:db8::5")));
  EXPECT_FALSE((*matchers)[2]->MatchIp(*net::IpAddr::Parse("192.0.2.1")));

  EXPECT_FALSE(parseIPCIDR({"10.0.0.0/8", "10.0.0.300/8"}, nullptr, "ctx", providers_));
}

TEST_F(MatchersTest, NameserverTexts) {
  struct Case {
    std::string text;
    std::string net;
    std::string addr;
    std::string proxy;
  };
  const Case cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", ""},
      {"2001:db8::1", "", "[2001:db8::1]:53", ""},
      {"tcp://[2001:db8::2]:5353", "tcp", "[2001:db8::2]:5353", ""},
      {"tls://1.1.1.1", "tls", "1.1.1.1:853", ""},
      {"quic://dns.example.com", "quic", "dns.example.com:853", ""},
      {"https://1.1.1.1/dns-query", "https", "https://1.1.1.1:443/dns-query", ""},
      {"http://1.1.1.1/dns-query", "https", "http://1.1.1.1:80/dns-query", ""},
      {"HTTPS://u:p@dns.example.com/q?x=1#Proxy%20A", "https", "https://u:p@dns.example.com:443/q",
       "Proxy A"},
      {"system", "system", "", ""},
      {"dhcp://system", "system", "", ""},
      {"dhcp://en0", "dhcp", "en0", ""},
      {"rcode://refused", "rcode", "refused", ""},
      {"192.0.2.53:5353#g1&ecs=192.0.2.0/24&g2", "", "192.0.2.53:5353", "g2"},
  };
  for (const Case& c : cases) {
    auto servers = parseNameServer({c.text}, false, true);
    ASSERT_TRUE(servers) << c.text << ": " << servers.error().Text();
    ASSERT_EQ(servers->size(), 1u) << c.text;
    const dns::NameServer& ns = (*servers)[0];
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_TRUE(ns.PreferH3) << c.text;
  }
  auto params =
      parseNameServer({"192.0.2.53#ecs=192.0.2.0/24&skip-cert-verify=true"}, false, false);
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)[0].Params, (std::map<std::string, std::string>{
                                     {"ecs", "192.0.2.0/24"}, {"skip-cert-verify", "true"}}));

  // The same server twice is asked once; respect-rules routes only servers without a proxy.
  auto rules = parseNameServer({"192.0.2.53", "udp://192.0.2.53:53", "tls://192.0.2.54#DIRECT"},
                               true, false);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ProxyName, "RULES");
  EXPECT_EQ((*rules)[1].ProxyName, "DIRECT");
}

TEST_F(MatchersTest, NameserverPolicyKeys) {
  PolicyMap policies;
  policies.Set("b.test,c.test", utils::Value("192.0.2.1"));
  policies.Set("GeoSite:cn,private", utils::Value::array({"192.0.2.2", "tls://192.0.2.3"}));
  policies.Set("rule-set:domains", utils::Value("192.0.2.4"));
  policies.Set("+.a.test", utils::Value("192.0.2.5"));
  auto policy = parseNameServerPolicy(policies, providers_, false, false);
  ASSERT_TRUE(policy) << policy.error().Text();
  ASSERT_EQ(policy->size(), 6u);
  EXPECT_EQ((*policy)[0].Domain, "b.test");
  EXPECT_EQ((*policy)[1].Domain, "c.test");
  EXPECT_EQ((*policy)[1].NameServers[0].Addr, "192.0.2.1:53");
  EXPECT_EQ(geo_->sites, (std::vector<std::string>{"cn", "private"}));
  EXPECT_NE((*policy)[2].Matcher, nullptr);
  EXPECT_TRUE((*policy)[2].Domain.empty());
  EXPECT_EQ((*policy)[3].NameServers.size(), 2u);
  EXPECT_TRUE((*policy)[4].Matcher->MatchDomain("set.test"));
  EXPECT_EQ((*policy)[5].Domain, "+.a.test");

  PolicyMap bad;
  bad.Set("a.test", utils::Value(5.5));
  EXPECT_FALSE(parseNameServerPolicy(bad, providers_, false, false));
}

TEST_F(MatchersTest, FakeIPFilterRulesAndRanges) {
  auto rules = parseFakeIPRules(
      {"DOMAIN-SUFFIX,lan.test,real-ip", "RULE-SET,classical,Fake-IP", "MATCH,fake-ip"},
      providers_);
  ASSERT_TRUE(rules) << rules.error().Text();
  EXPECT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[1]->Adapter(), "fake-ip");
  auto missing = parseFakeIPRules({"RULE-SET,nothing,fake-ip"}, providers_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "dns.fake-ip-filter[0] [RULE-SET,nothing,fake-ip] error: rule-set 'nothing' not found");
  auto addresses = parseFakeIPRules({"RULE-SET,addresses,fake-ip"}, providers_);
  ASSERT_FALSE(addresses);
  EXPECT_EQ(addresses.error().Text(),
            "dns.fake-ip-filter[0] [RULE-SET,addresses,fake-ip] error: rule-set behavior is "
            "IPCIDR, must be domain or classical");

  // An IPv6 range alone is enough in fake-IP mode.
  RawConfig raw = DefaultRawConfig();
  raw.DNS.EnhancedMode = constant::DNSMode::FakeIP;
  raw.DNS.FakeIPRange.clear();
  raw.DNS.FakeIPRange6 = "fdfe:dcba:9876::/64";
  raw.DNS.Fallback = std::vector<std::string>{"tls://dns.fallback.test"};
  raw.DNS.FallbackFilter.GeoIP = false;
  raw.DNS.FakeIPFilter = {"+.filtered.test"};
  auto dnsCfg = parseDNS(raw, providers_);
  ASSERT_TRUE(dnsCfg) << dnsCfg.error().Text();
  EXPECT_EQ(dnsCfg->FakeIPPool, nullptr);
  ASSERT_NE(dnsCfg->FakeIPPool6, nullptr);
  // The fallback servers' own names get real answers too.
  EXPECT_TRUE(dnsCfg->FakeIPSkipper->ShouldSkippedByHost("x.filtered.test"));
  EXPECT_TRUE(dnsCfg->FakeIPSkipper->ShouldSkippedByHost("dns.fallback.test:853"));
  EXPECT_FALSE(dnsCfg->FakeIPSkipper->ShouldSkippedByHost("other.test"));
}

TEST_F(MatchersTest, HostsEntries) {
  RawConfig raw = DefaultRawConfig();
  raw.Hosts["localhost"] = "192.0.2.7";
  raw.Hosts["web.test"] = utils::Value::array({"192.0.2.8", "::ffff:192.0.2.9"});
  raw.Hosts["alias.test"] = "web.test";
  raw.Hosts["..."] = "192.0.2.10";  // an invalid name is left out
  auto hosts = parseHosts(raw);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  EXPECT_EQ((*hosts)->Search("localhost")->Data().IPs[0].String(), "192.0.2.7");
  const auto& ips = (*hosts)->Search("web.test")->Data().IPs;
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[1].String(), "192.0.2.9");
  EXPECT_EQ((*hosts)->Search("alias.test")->Data().Domain, "web.test");
}

}  // namespace
}  // namespace tessik::config
