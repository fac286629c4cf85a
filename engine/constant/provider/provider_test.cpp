#include "constant/provider/provider.h"

#include <gtest/gtest.h>

namespace tessik::constant::provider {
namespace {

TEST(ConstantProvider, KindTexts) {
  EXPECT_EQ(String(ProviderType::Proxy), "Proxy");
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  const std::string_view vehicles[] = {"File", "HTTP", "Compatible", "Inline"};
  for (size_t i = 0; i < std::size(vehicles); ++i) {
    EXPECT_EQ(String(static_cast<VehicleType>(i)), vehicles[i]);
  }
  EXPECT_EQ(String(static_cast<VehicleType>(4)), "Unknown");
  EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
  EXPECT_EQ(String(RuleFormat::ZqxRule), "ZqxRule");
  EXPECT_EQ(String(static_cast<RuleFormat>(-1)), "Unknown");
  EXPECT_EQ(fmt::format("{}", VehicleType::HTTP), "HTTP");
}

TEST(ConstantProvider, BehaviorByteAndParsing) {
  EXPECT_EQ(Byte(RuleBehavior::Domain), 0);
  EXPECT_EQ(Byte(RuleBehavior::IPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(7)), 255);
  EXPECT_EQ(String(static_cast<RuleBehavior>(7)), "Unknown");

  EXPECT_EQ(ParseBehavior("domain"), RuleBehavior::Domain);
  EXPECT_EQ(ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
  EXPECT_EQ(ParseBehavior("classical"), RuleBehavior::Classical);
  for (std::string_view bad : {"Domain", "IPCIDR", "", "domains"}) {
    auto parsed = ParseBehavior(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), fmt::format("unsupported behavior type: {}", bad));
  }
}

TEST(ConstantProvider, RuleFormatParsing) {
  EXPECT_EQ(ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("yaml"), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("text"), RuleFormat::TextRule);
  EXPECT_EQ(ParseRuleFormat("zqx"), RuleFormat::ZqxRule);
  for (std::string_view bad : {"YAML", "Text", "mrs", " yaml"}) {
    auto parsed = ParseRuleFormat(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), fmt::format("unsupported format type: {}", bad));
  }
}

}  // namespace
}  // namespace tessik::constant::provider
