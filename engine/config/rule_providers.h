#pragma once
// The rule-set provider of one "rule-providers" entry, as the rule-provider package builds it.
// Until that package is part of the engine no vehicle type is served: every entry fails with
// "unsupported vehicle type: <type>".

#include <string_view>

#include "common/error.h"
#include "common/utils/value.h"
#include "constant/provider/provider.h"
#include "rules/common/base.h"

namespace tessik::config {

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                              const utils::Value& mapping,
                                                              rules::common::ParseRuleFunc parse);

}  // namespace tessik::config
