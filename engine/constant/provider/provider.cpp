#include "constant/provider/provider.h"

#include <array>

namespace tessik::constant::provider {

namespace {

template <typename E, size_t N>
std::string_view TextOf(E value, const std::array<std::string_view, N>& texts) {
  auto i = static_cast<int64_t>(value);
  if (i < 0 || i >= static_cast<int64_t>(N)) return "Unknown";
  return texts[i];
}

}  // namespace

std::string_view String(ProviderType type) {
  return TextOf(type, std::array<std::string_view, 2>{"Proxy", "Rule"});
}

std::string_view String(VehicleType type) {
  return TextOf(type, std::array<std::string_view, 4>{"File", "HTTP", "Compatible", "Inline"});
}

std::string_view String(RuleBehavior behavior) {
  return TextOf(behavior, std::array<std::string_view, 3>{"Domain", "IPCIDR", "Classical"});
}

uint8_t Byte(RuleBehavior behavior) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return 0;
    case RuleBehavior::IPCIDR:
      return 1;
    case RuleBehavior::Classical:
      return 2;
  }
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Fail(Errorf("unsupported behavior type: {}", text));
}

std::string_view String(RuleFormat format) {
  return TextOf(format, std::array<std::string_view, 3>{"YamlRule", "TextRule", "ZqxRule"});
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "zqx") return RuleFormat::ZqxRule;
  return Fail(Errorf("unsupported format type: {}", text));
}

}  // namespace tessik::constant::provider
