#include "config/rule_providers.h"

namespace tessik::config {

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                              const utils::Value& mapping,
                                                              rules::common::ParseRuleFunc parse) {
  (void)name;
  (void)parse;
  auto type = mapping.is_object() ? mapping.find("type") : mapping.end();
  const std::string kind = type != mapping.end() ? utils::ValueText(*type) : "";
  return Fail(Errorf("unsupported vehicle type: {}", kind));
}

}  // namespace tessik::config
