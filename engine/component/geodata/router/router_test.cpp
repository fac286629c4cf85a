#include "component/geodata/router/router.h"

#include <gtest/gtest.h>

#include <random>

namespace tessik::router {
namespace {

std::vector<DomainRecord> Records(std::initializer_list<std::pair<int32_t, const char*>> entries) {
  std::vector<DomainRecord> out;
  for (auto [type, value] : entries) out.push_back({type, value, {}});
  return out;
}

TEST(GeoRouter, SuccinctAndHashGroupsAnswerAlike) {
  const auto records = Records({{Domain, "example.com"},
                                {Full, "full.test"},
                                {Plain, "keyw"},
                                {Regex, "^re[0-9]+\\.test$"}});
  auto succinct = NewSuccinctMatcherGroup(records);
  auto hash = NewMphMatcherGroup(records);
  ASSERT_TRUE(succinct && hash);
  EXPECT_EQ((*succinct)->Count(), 4);
  EXPECT_EQ((*hash)->Count(), 4);
  for (auto yes : {"example.com", "a.example.com", "full.test", "xkeyw.test", "re7.test"}) {
    EXPECT_TRUE((*succinct)->ApplyDomain(yes)) << yes;
    EXPECT_TRUE((*hash)->ApplyDomain(yes)) << yes;
  }
  for (auto no : {"badexample.com", "a.full.test", "re.test"}) {
    EXPECT_FALSE((*succinct)->ApplyDomain(no)) << no;
    EXPECT_FALSE((*hash)->ApplyDomain(no)) << no;
  }
  // The hash group lower-cases first; the succinct group's keywords compare exactly.
  EXPECT_TRUE((*hash)->ApplyDomain("A.EXAMPLE.COM"));
  EXPECT_TRUE((*succinct)->ApplyDomain("A.EXAMPLE.COM"));
  EXPECT_FALSE((*succinct)->ApplyDomain("KEYW.test"));

  auto plainOnly = NewSuccinctMatcherGroup(Records({{Plain, "zz"}}));
  EXPECT_TRUE((*plainOnly)->ApplyDomain("buzz.test"));
  EXPECT_FALSE((*plainOnly)->ApplyDomain("BUZZ.test"));

  EXPECT_EQ(NewMphMatcherGroup(Records({{9, "x.test"}})).error().Text(),
            "unsupported domain type 9");
  EXPECT_FALSE(NewSuccinctMatcherGroup(Records({{Regex, "("}})));
  EXPECT_TRUE(NotDomainMatcher(*NewSuccinctMatcherGroup({}))->ApplyDomain("any.test"));
}

TEST(GeoRouter, GroupsAgreeOnRandomLists) {
  std::mt19937 rng(3);
  auto name = [&] {
    std::string n;
    const int labels = 1 + rng() % 3;
    for (int i = 0; i < labels; ++i) {
      if (i) n += '.';
      n += "abc"[rng() % 3];
      if (rng() % 2) n += "abc"[rng() % 3];
    }
    return n + ".test";
  };
  std::vector<DomainRecord> records;
  for (int i = 0; i < 3000; ++i) records.push_back({rng() % 2 ? Domain : Full, name(), {}});
  auto succinct = NewSuccinctMatcherGroup(records);
  auto hash = NewMphMatcherGroup(records);
  ASSERT_TRUE(succinct && hash);
  for (int i = 0; i < 20000; ++i) {
    const std::string n = name();
    ASSERT_EQ((*succinct)->ApplyDomain(n), (*hash)->ApplyDomain(n)) << n;
  }
}

TEST(GeoRouter, IpMatcher) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::string{char(a), char(b), char(c), char(d)};
  };
  std::string v6(16, '\0');
  v6[0] = char(0x20), v6[1] = char(0x01), v6[2] = char(0x0d), v6[3] = char(0xb8);
  auto m = NewGeoIPMatcher({{v4(198, 51, 100, 7), 24}, {v6, 32}});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Count(), 2);
  EXPECT_TRUE((*m)->Match(*net::IpAddr::Parse("198.51.100.200")));
  EXPECT_TRUE((*m)->Match(*net::IpAddr::Parse("2001:db8::1")));
  EXPECT_FALSE((*m)->Match(*net::IpAddr::Parse("198.51.101.1")));
  EXPECT_FALSE(NotIPMatcher(*m)->Match(*net::IpAddr::Parse("198.51.100.1")));

  auto bad = NewGeoIPMatcher({{"\x01\x02\x03\x04\x05", 8}});
  EXPECT_EQ(bad.error().Text(), "error when loading GeoIP: invalid IP: ?0102030405");
  auto wide = NewGeoIPMatcher({{v4(10, 0, 0, 0), 33}});
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Text().starts_with("error when loading GeoIP: not valid ipcidr range"))
      << wide.error().Text();
}

}  // namespace
}  // namespace tessik::router
