// The geo rule kinds against a stand-in for the geo data.

#include <gtest/gtest.h>

#include <map>

#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/common/ipasn.h"
#include "rules/parser.h"
#include "testing/run_task.h"

namespace tessik::rules::common {
namespace {

class FakeIPList final : public GeoIPMatcher {
 public:
  explicit FakeIPList(uint8_t firstByte) : firstByte_(firstByte) {}
  int64_t Count() const override { return 7; }
  bool Match(const net::IpAddr& ip) const override {
    return ip.Is4() && ip.Bytes()[0] == firstByte_;
  }

 private:
  uint8_t firstByte_;
};

class FakeSiteList final : public GeoSiteMatcher {
 public:
  int64_t Count() const override { return 3; }
  bool ApplyDomain(std::string_view domain) const override { return domain.ends_with(".cn"); }
};

// Countries by first address byte: 1 is "cn", 2 is "us"; 9 has no country.
class FakeGeo final : public GeoData {
 public:
  Status InitGeoIP() override { return initError ? Fail("no file") : Status{}; }
  Status InitGeoSite() override { return initError ? Fail("no file") : Status{}; }
  Status InitASN() override { return initError ? Fail("no file") : Status{}; }
  bool GeodataMode() const override { return geodata; }
  Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code) override {
    ++listLoads;
    if (code == "cn") return std::make_shared<FakeIPList>(1);
    if (code == "us") return std::make_shared<FakeIPList>(2);
    return Fail(Errorf("country code {} not found", code));
  }
  Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view) override {
    ++siteLoads;
    return std::make_shared<FakeSiteList>();
  }
  std::vector<std::string> LookupCode(const net::IpAddr& ip) override {
    ++lookups;
    if (!ip.Is4()) return {};
    switch (ip.Bytes()[0]) {
      case 1:
        return {"cn"};
      case 2:
        return {"us"};
      default:
        return {};
    }
  }
  ASNRecord LookupASN(const net::IpAddr&) override { return {"13335", "Cloudflare, Inc."}; }

  bool geodata = false;
  bool initError = false;
  int listLoads = 0;
  int siteLoads = 0;
  int lookups = 0;
};

class GeoRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    geo_ = std::make_shared<FakeGeo>();
    SetGeoData(geo_);
  }
  void TearDown() override {
    SetGeoData(nullptr);
    SetFakeBroadcastTest(nullptr);
  }
  static constant::RulePtr Parse(std::string_view type, std::string_view payload,
                                 std::vector<std::string> params = {}) {
    auto rule = ParseRule(type, payload, "P", params, nullptr);
    EXPECT_TRUE(rule.has_value()) << (rule ? "" : rule.error().Text());
    return rule.value_or(nullptr);
  }
  static bool Run(constant::Rule& rule, constant::Metadata& m) {
    constant::RuleMatchHelper helper;
    return testing::RunTask(rule.Match(m, helper)).matched;
  }

  std::shared_ptr<FakeGeo> geo_;
};

TEST_F(GeoRulesTest, MaxMindLooksUpOncePerConnection) {
  auto cn = Parse("GEOIP", "CN");
  auto us = Parse("GEOIP", "us");
  EXPECT_EQ(cn->Payload(), "cn");
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(2, 2, 2, 2);
  EXPECT_FALSE(Run(*cn, m));
  EXPECT_TRUE(Run(*us, m));
  EXPECT_EQ(geo_->lookups, 1);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"us"});

  constant::Metadata none;
  none.DstIP = net::IpAddr::V4(9, 9, 9, 9);
  EXPECT_FALSE(Run(*cn, none));
  EXPECT_FALSE(Run(*us, none));
  EXPECT_EQ(geo_->lookups, 2);
  ASSERT_TRUE(none.DstGeoIP.has_value());  // stored even when empty
  EXPECT_TRUE(none.DstGeoIP->empty());
}

TEST_F(GeoRulesTest, GeodataModeRemembersFoundCodes) {
  geo_->geodata = true;
  auto cn = Parse("GEOIP", "cn");
  EXPECT_EQ(geo_->listLoads, 1);  // loaded at construction
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(cn)->GetRecodeSize(), 7);
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(1, 2, 3, 4);
  EXPECT_TRUE(Run(*cn, m));
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});
  const int loads = geo_->listLoads;
  EXPECT_TRUE(Run(*cn, m));  // answered from the metadata
  EXPECT_EQ(geo_->listLoads, loads);

  auto bad = ParseRule("GEOIP", "xx", "P", {}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "[GeoIP] country code xx not found");
}

TEST_F(GeoRulesTest, NoResolveAndSourceSide) {
  auto rule = Parse("GEOIP", "cn", {"no-resolve"});
  constant::Metadata m;
  m.Host = "x.test";
  bool resolved = false;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&]() -> Task<void> {
    resolved = true;
    co_return;
  };
  EXPECT_FALSE(testing::RunTask(rule->Match(m, helper)).matched);
  EXPECT_FALSE(resolved);

  auto src = Parse("SRC-GEOIP", "cn");
  constant::Metadata s;
  s.SrcIP = net::IpAddr::V4(1, 1, 1, 1);
  EXPECT_TRUE(Run(*src, s));
  EXPECT_EQ(s.SrcGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE(s.DstGeoIP.has_value());
}

TEST_F(GeoRulesTest, AddressMatcherAndFallbackFilter) {
  auto cn = std::dynamic_pointer_cast<GEOIP>(Parse("GEOIP", "cn"));
  EXPECT_TRUE(cn->MatchIp(net::IpAddr::V4(1, 0, 0, 1)));
  EXPECT_FALSE(cn->MatchIp(net::IpAddr()));
  DnsFallbackFilter filter(cn);
  EXPECT_FALSE(filter.MatchIp(net::IpAddr::V4(1, 0, 0, 1)));  // in the country: trusted
  EXPECT_TRUE(filter.MatchIp(net::IpAddr::V4(2, 0, 0, 1)));
  EXPECT_FALSE(filter.MatchIp(net::IpAddr::V4(192, 168, 0, 1)));  // local: never distrusted
  DnsFallbackFilter lan(std::dynamic_pointer_cast<GEOIP>(Parse("GEOIP", "lan")));
  EXPECT_TRUE(lan.MatchIp(net::IpAddr::V4(2, 0, 0, 1)));
}

TEST_F(GeoRulesTest, LanCountsTheFakeBroadcastAddress) {
  auto lan = Parse("GEOIP", "LAN");
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(198, 18, 255, 255);
  EXPECT_FALSE(Run(*lan, m));
  SetFakeBroadcastTest(
      [](const net::IpAddr& ip) { return ip == net::IpAddr::V4(198, 18, 255, 255); });
  EXPECT_TRUE(Run(*lan, m));
}

TEST_F(GeoRulesTest, InitFailureFailsConstruction) {
  geo_->initError = true;
  for (const char* type : {"GEOIP", "GEOSITE", "IP-ASN"}) {
    auto rule = ParseRule(type, "cn", "P", {}, nullptr);
    ASSERT_FALSE(rule.has_value()) << type;
    EXPECT_EQ(rule.error().Text(), "no file");
  }
  EXPECT_TRUE(ParseRule("GEOIP", "lan", "P", {}, nullptr).has_value());
}

TEST_F(GeoRulesTest, GeoSiteNeedsAHost) {
  auto site = Parse("GEOSITE", "cn");
  const int loads = geo_->siteLoads;
  constant::Metadata empty;
  EXPECT_FALSE(Run(*site, empty));
  EXPECT_EQ(geo_->siteLoads, loads);  // the matcher is not touched
  constant::Metadata m;
  m.SniffHost = "a.cn";
  m.Host = "a.com";
  EXPECT_TRUE(Run(*site, m));
}

TEST_F(GeoRulesTest, AsnStoredEvenWithoutMatch) {
  auto asn = Parse("IP-ASN", "15169");
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(1, 1, 1, 1);
  EXPECT_FALSE(Run(*asn, m));
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare, Inc.");
  auto src = Parse("SRC-IP-ASN", "13335");
  EXPECT_EQ(constant::String(src->RuleType()), "SrcIPASN");
  m.SrcIP = net::IpAddr::V4(1, 1, 1, 1);
  EXPECT_TRUE(Run(*src, m));
  EXPECT_EQ(m.SrcIPASN, "13335 Cloudflare, Inc.");
}

}  // namespace
}  // namespace tessik::rules::common
