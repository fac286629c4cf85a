#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include "rules/parser.h"
#include "testing/run_task.h"

namespace tessik::rules::logic {
namespace {

constant::RulePtr Parse(std::string_view line, const common::SubRulesPtr& table = nullptr) {
  const auto cut = common::ParseRulePayload(line, true);
  auto rule = ParseRule(cut.type, cut.payload, cut.target, cut.params, table);
  EXPECT_TRUE(rule.has_value()) << line << ": " << (rule ? "" : rule.error().Text());
  return rule.value_or(nullptr);
}

constant::RuleMatch MatchHost(constant::Rule& rule, std::string host, constant::NetWork net) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.NetWork = net;
  constant::RuleMatchHelper helper;
  return testing::RunTask(rule.Match(m, helper));
}

class SubRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_shared<common::SubRules>();
    (*table_)["inner"] = {Parse("DOMAIN,a.com,ProxyA", table_),
                          Parse("DOMAIN,b.com,ProxyB", table_)};
    (*table_)["outer"] = {Parse("SUB-RULE,(NETWORK,TCP),inner", table_),
                          Parse("MATCH,Fallback", table_)};
  }
  common::SubRulesPtr table_;
};

TEST_F(SubRuleTest, TargetComesFromTheList) {
  auto rule = Parse("SUB-RULE,(NETWORK,UDP),inner", table_);
  EXPECT_EQ(rule->Payload(), "(NETWORK,UDP)");
  EXPECT_EQ(constant::String(rule->RuleType()), "SubRules");

  auto hit = MatchHost(*rule, "b.com", constant::NetWork::UDP);
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "ProxyB");
  // The condition holds but no rule of the list matches: no match, the walk goes on.
  EXPECT_FALSE(MatchHost(*rule, "c.com", constant::NetWork::UDP).matched);
  // The condition fails.
  EXPECT_FALSE(MatchHost(*rule, "a.com", constant::NetWork::TCP).matched);
}

TEST_F(SubRuleTest, NestedListsDescend) {
  auto rule = Parse("SUB-RULE,(DOMAIN-SUFFIX,com),outer", table_);
  auto viaInner = MatchHost(*rule, "a.com", constant::NetWork::TCP);
  EXPECT_TRUE(viaInner.matched);
  EXPECT_EQ(viaInner.adapter, "ProxyA");
  // The nested SUB-RULE does not match for UDP; the outer list's MATCH then decides.
  auto fallback = MatchHost(*rule, "a.com", constant::NetWork::UDP);
  EXPECT_TRUE(fallback.matched);
  EXPECT_EQ(fallback.adapter, "Fallback");
}

TEST_F(SubRuleTest, UnknownListOrDroppedTableNeverMatches) {
  auto unknown = Parse("SUB-RULE,(NETWORK,TCP),nope", table_);
  EXPECT_FALSE(MatchHost(*unknown, "a.com", constant::NetWork::TCP).matched);

  auto rule = Parse("SUB-RULE,(NETWORK,TCP),inner", table_);
  table_.reset();  // the lists refer to the table, so dropping it must free it
  EXPECT_FALSE(MatchHost(*rule, "a.com", constant::NetWork::TCP).matched);
}

TEST_F(SubRuleTest, ChildCountErrors) {
  const auto cut = common::ParseRulePayload("SUB-RULE,((NETWORK,UDP)),inner", true);
  auto doubled = ParseRule(cut.type, cut.payload, cut.target, cut.params, table_);
  ASSERT_FALSE(doubled.has_value());
  // The single span inside the added parentheses is "(NETWORK,UDP)", itself no rule line.
  EXPECT_EQ(doubled.error().Text(), "unsupported rule type: (NETWORK");

  auto two = NewSubRule("(DOMAIN,a),(DOMAIN,b)", "inner", table_, ParseRule);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text(), "Sub-Rule rule must contain one rule");
}

TEST(LogicTest, ProviderNamesOfChildrenInOrder) {
  auto rule = Parse("OR,((RULE-SET,b),(AND,((RULE-SET,a),(RULE-SET,b))),(DOMAIN,x)),P");
  EXPECT_EQ(rule->ProviderNames(), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(LogicTest, ChildrenShareOneResolution) {
  auto rule = Parse("AND,((IP-CIDR,10.0.0.0/8),(IP-SUFFIX,0.0.0.1/8)),P");
  constant::Metadata m;
  m.Host = "x.test";
  int resolves = 0;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&]() -> Task<void> {
    if (++resolves == 1) m.DstIP = net::IpAddr::V4(10, 0, 0, 1);
    co_return;
  };
  EXPECT_TRUE(testing::RunTask(rule->Match(m, helper)).matched);
  EXPECT_EQ(m.DstIP, net::IpAddr::V4(10, 0, 0, 1));
}

}  // namespace
}  // namespace tessik::rules::logic
