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

namespace tessik::rules::logic {
namespace {

// `levels` logic rules of one kind, each holding the next, around one DOMAIN line.
std::string Nested(std::string_view kind, int levels) {
  std::string line;
  for (int i = 0; i < levels; ++i) {
    line += kind;
    line += kind == "SUB-RULE" && i == 0 ? ",(" : ",((";
  }
  line += "DOMAIN,a.com";
  for (int i = 0; i < levels; ++i) line += i + 1 == levels && kind == "SUB-RULE" ? ")" : "))";
  return line;
}

Result<constant::RulePtr> ParseLine(std::string_view line, const common::SubRulesPtr& table) {
  const auto cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.type, cut.payload, cut.target, cut.params, table);
}

TEST(LogicNestingTest, BoundedDepthForEveryKind) {
  auto table = std::make_shared<common::SubRules>();
  (*table)["list"] = {};
  for (std::string_view kind : {"AND", "OR", "NOT"}) {
    SCOPED_TRACE(kind);
    auto atLimit = ParseLine(Nested(kind, kMaxRuleNesting) + ",P", table);
    ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
    for (int levels : {kMaxRuleNesting + 1, 3000, 10000}) {
      auto deep = ParseLine(Nested(kind, levels) + ",P", table);
      ASSERT_FALSE(deep.has_value()) << levels;
      EXPECT_EQ(deep.error().Text(), "rule nested too deeply (more than 100 levels)");
    }
  }
  // A SUB-RULE's condition nests the other kinds; SUB-RULE itself is no child of a logic rule.
  auto sub = ParseLine("SUB-RULE,(" + Nested("NOT", kMaxRuleNesting + 1) + "),list", table);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Text(), "rule nested too deeply (more than 100 levels)");
  for (int levels : {3000, 10000}) {
    auto deep = ParseLine(Nested("SUB-RULE", levels) + ",list", table);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Text(), "unsupported rule type [SUB-RULE] on logic rule");
  }
}

TEST(LogicNestingTest, DeepRuleMatchesAndWritesItsPayload) {
  auto rule = ParseLine(Nested("NOT", kMaxRuleNesting) + ",P", nullptr);
  ASSERT_TRUE(rule.has_value()) << rule.error().Text();
  // An even count of NOTs matches what the innermost line matches.
  EXPECT_TRUE(MatchHost(**rule, "a.com", constant::NetWork::TCP).matched);
  EXPECT_FALSE(MatchHost(**rule, "b.com", constant::NetWork::TCP).matched);
  const std::string payload = (*rule)->Payload();
  EXPECT_TRUE(payload.starts_with("(!(NOT,(!(NOT,"));
  EXPECT_TRUE(payload.find("(Domain,a.com)") != std::string::npos);
}

TEST(LogicNestingTest, PayloadTextAsTheLineCutReadsIt) {
  // Blanks beside commas and inside parentheses, lower-case kinds, a regex with its own
  // parentheses, and the errors of nested payloads.
  struct Case {
    std::string line;
    std::string payloadOrError;
  };
  const std::vector<Case> cases = {
      {"AND, ( (DOMAIN , a.com) , (or, ((NETWORK,UDP), (DOMAIN-REGEX,^(x|y)$))) ) ,P",
       "((Domain,a.com) && (OR,((Network,udp) || (DomainRegex,^(x|y)$))))"},
      {"AND,((DOMAIN,a.com)(DOMAIN,b.com)),P", "((Domain,a.com) && (Domain,b.com))"},
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),P", "not rule must contain one rule"},
      {"AND,((NOT,((DOMAIN,a),(DOMAIN,b)))),P", "not rule must contain one rule"},
      {"AND,((OR,DOMAIN)),P", "payload format error"},
      {"AND,((OR)),P", "missing subsequent parameters: OR"},
      {"AND,((MATCH,x)),P", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((  )),P", "[  ] format is error"},
      {"AND,((DOMAIN,a)))((),P", "missing '('"},
      {"AND,(((DOMAIN,a)),P", "format error is missing )"},
      {"AND,DOMAIN,P", "payload format error"},
  };
  for (const Case& c : cases) {
    auto rule = ParseLine(c.line, nullptr);
    EXPECT_EQ(rule ? (*rule)->Payload() : rule.error().Text(), c.payloadOrError) << c.line;
  }
}

TEST(LogicNestingTest, WideRuleParsesInOnePass) {
  // 100,000 children: pairing once and walking the pairs keeps this linear.
  std::string line = "OR,(";
  for (int i = 0; i < 100000; ++i) line += fmt::format("{}(DOMAIN,h{}.test)", i ? "," : "", i);
  line += "),P";
  auto rule = ParseLine(line, nullptr);
  ASSERT_TRUE(rule.has_value()) << rule.error().Text();
  auto* logic = dynamic_cast<Logic*>(rule->get());
  ASSERT_NE(logic, nullptr);
  EXPECT_EQ(logic->Rules().size(), 100000u);
  EXPECT_TRUE(MatchHost(**rule, "h99999.test", constant::NetWork::TCP).matched);
}

TEST(LogicNestingTest, SubRuleChainWalksEachListOnce) {
  // Every list's SUB-RULE matches and names the next list: walking a list once more for each
  // matching SUB-RULE doubled the work per level (2^60 walks here).
  auto table = std::make_shared<common::SubRules>();
  constexpr int kLists = 60;
  for (int i = 0; i < kLists; ++i) {
    const std::string line = i + 1 == kLists ? std::string("MATCH,End")
                                             : fmt::format("SUB-RULE,(NETWORK,TCP),list{}", i + 1);
    (*table)[fmt::format("list{}", i)] = {Parse(line, table)};
  }
  auto rule = Parse("SUB-RULE,(DOMAIN,a.com),list0", table);
  auto hit = MatchHost(*rule, "a.com", constant::NetWork::TCP);
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "End");
  constant::Metadata m;
  m.Host = "a.com";
  m.NetWork = constant::NetWork::TCP;
  const auto quick = rule->TryMatch(m, constant::RuleMatchHelper{});
  EXPECT_TRUE(quick.Matched());
  EXPECT_EQ(quick.Adapter(), "End");
}

}  // namespace
}  // namespace tessik::rules::logic
