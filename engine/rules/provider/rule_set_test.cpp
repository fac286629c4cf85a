#include "rules/provider/rule_set.h"

#include <gtest/gtest.h>

#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "testing/run_task.h"

namespace tessik::rules::provider {
namespace {

// A provider that matches source-side addresses in 10.0.0.0/8 as its ipcidr body would, and
// records what it was asked with.
class FakeProvider final : public constant::provider::RuleProvider {
 public:
  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return "lan-set"; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::IPCIDR;
  }
  int64_t Count() const override { return 1; }
  std::any Strategy() const override { return {}; }
  Task<bool> Match(constant::Metadata& m, constant::RuleMatchHelper& helper) override {
    sawResolve = static_cast<bool>(helper.ResolveIP);
    sawFind = static_cast<bool>(helper.FindProcess);
    sawDst = m.DstIP;
    co_return m.DstIP.IsValid() && m.DstIP.Bytes()[0] == 10;
  }

  bool sawResolve = false;
  bool sawFind = false;
  net::IpAddr sawDst;
};

class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<FakeProvider>();
    SetRuleProviderLookup([p = provider_](std::string_view name) {
      return name == "lan-set" ? constant::provider::RuleProviderPtr(p) : nullptr;
    });
  }
  void TearDown() override { SetRuleProviderLookup(nullptr); }

  constant::RuleMatch Run(constant::Rule& rule, constant::Metadata& m) {
    constant::RuleMatchHelper helper{[]() -> Task<void> { co_return; },
                                     []() -> Task<void> { co_return; }};
    return testing::RunTask(rule.Match(m, helper));
  }

  std::shared_ptr<FakeProvider> provider_;
};

TEST_F(RuleSetTest, SourceSideSwapsAndRestores) {
  auto rule = *ParseRule("RULE-SET", "lan-set", "P", {"src"}, nullptr);
  EXPECT_EQ(rule->ProviderNames(), std::vector<std::string>{"lan-set"});
  constant::Metadata m;
  m.SrcIP = net::IpAddr::V4(10, 1, 1, 1);
  m.DstIP = net::IpAddr::V4(8, 8, 8, 8);
  m.SrcPort = 1234;
  m.DstPort = 443;
  m.DstIPASN = "15169 Google";
  const constant::Metadata before = m;
  auto result = Run(*rule, m);
  EXPECT_TRUE(result.matched);
  EXPECT_EQ(result.adapter, "P");
  EXPECT_FALSE(provider_->sawResolve);
  EXPECT_TRUE(provider_->sawFind);
  EXPECT_EQ(provider_->sawDst, net::IpAddr::V4(10, 1, 1, 1));
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON());
}

TEST_F(RuleSetTest, ResolutionFollowsTheFlag) {
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(10, 0, 0, 1);
  auto plain = *ParseRule("RULE-SET", "lan-set", "P", {}, nullptr);
  EXPECT_TRUE(Run(*plain, m).matched);
  EXPECT_TRUE(provider_->sawResolve);
  auto noResolve = *ParseRule("RULE-SET", "lan-set", "P", {"no-resolve"}, nullptr);
  EXPECT_TRUE(Run(*noResolve, m).matched);
  EXPECT_FALSE(provider_->sawResolve);
}

TEST_F(RuleSetTest, UnknownProviderNeverMatches) {
  auto rule = *ParseRule("RULE-SET", "missing", "P", {}, nullptr);
  constant::Metadata m;
  m.DstIP = net::IpAddr::V4(10, 0, 0, 1);
  EXPECT_FALSE(Run(*rule, m).matched);
}

}  // namespace
}  // namespace tessik::rules::provider

namespace tessik::rules::provider {
namespace {

TEST(RuleSetNestingTest, RuleSetsThatNameThemselvesStop) {
  // Two classical sets whose logic rules name each other: matching would descend forever.
  auto a = NewInlineProvider("a", constant::provider::RuleBehavior::Classical,
                             {"AND,((RULE-SET,b),(DOMAIN-SUFFIX,test))"}, ParseRule);
  auto b = NewInlineProvider("b", constant::provider::RuleBehavior::Classical,
                             {"OR,((RULE-SET,a),(DOMAIN,x.other))"}, ParseRule);
  SetRuleProviderLookup([a, b](std::string_view name) -> constant::provider::RuleProviderPtr {
    if (name == "a") return a;
    if (name == "b") return b;
    return nullptr;
  });
  auto rule = NewRuleSet("a", "P", false, true);
  constant::Metadata m;
  m.Host = "x.test";
  constant::RuleMatchHelper helper{};
  EXPECT_FALSE(testing::RunTask(rule->Match(m, helper)).matched);
  EXPECT_FALSE(rule->MatchDomain("x.test"));
  // A set that names itself three times over in each rule: the breadth is bounded too.
  auto wide = NewInlineProvider(
      "w", constant::provider::RuleBehavior::Classical,
      {"AND,((OR,((RULE-SET,w),(RULE-SET,w),(RULE-SET,w))),(DOMAIN,x.test))", "DOMAIN,y.test"},
      ParseRule);
  SetRuleProviderLookup([wide](std::string_view name) -> constant::provider::RuleProviderPtr {
    return name == "w" ? wide : nullptr;
  });
  auto wideRule = NewRuleSet("w", "P", false, false);
  m.Host = "x.test";
  EXPECT_FALSE(testing::RunTask(wideRule->Match(m, helper)).matched);
  m.Host = "y.test";
  constant::RuleMatchHelper fresh{};
  EXPECT_TRUE(testing::RunTask(wideRule->Match(m, fresh)).matched);
  SetRuleProviderLookup(nullptr);
}

}  // namespace
}  // namespace tessik::rules::provider
