#pragma once
// The rule parser: builds a rule of the kind a rule line's type names. Rule lines are first
// cut with common::ParseRulePayload, which upper-cases the type; the type is compared exactly.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/rule.h"
#include "rules/common/base.h"

namespace tessik::rules {

// Parameters: "src" (source side; implies no-resolve) and "no-resolve", compared exactly.
// An empty payload (MATCH aside) fails with "missing subsequent parameters: <type>", a type
// outside the table with "unsupported rule type: <type>", UID with "uid rule not support this
// platform"; every other error is the kind's own, unchanged. `subRules` is handed to SUB-RULE
// rules only, which refer to it weakly (the caller keeps it alive).
Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRulesPtr& subRules);

}  // namespace tessik::rules
