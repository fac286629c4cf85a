#pragma once
// The logic rules AND, OR, NOT and SUB-RULE. Their payload is a parenthesised list of rule
// lines, "((DOMAIN,a.com),(NETWORK,UDP))", cut apart here: the parentheses of the whole payload
// are paired once, nested AND, OR and NOT children are built from those pairs over the one text,
// and every other child line goes to the rule parse function. Nesting is bounded by
// kMaxRuleNesting ("rule nested too deeply"), since profiles and rule sets come from servers
// the user does not control and matching descends once per level. A SUB-RULE's payload is its
// single condition; when that matches, the verdict and target come from the sub-rule list its
// target names.
//
// Immutable after construction apart from the normalised payload text, which is built once
// (thread-safe) on first request.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace tessik::rules::logic {

// Logic rules inside one another, counting the outermost; the configuration holds chains of
// sub-rule lists to the same bound. Real profiles nest a handful of levels.
inline constexpr int kMaxRuleNesting = 100;
// "rule nested too deeply (more than 100 levels)".
Error NestedTooDeeply();

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType ruleType,
        std::weak_ptr<common::SubRules> subRules = {})
      : payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        ruleType_(ruleType),
        subRules_(std::move(subRules)) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  // Children are tried at once too; nullopt as soon as one of them would wait.
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  // AND/OR: "((Type,payload) && (Type,payload))" (" || " for OR); NOT: "(!(Type,payload))";
  // SUB-RULE: the payload as given.
  std::string Payload() const override;
  // The children's provider names, in child order, duplicates kept.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<std::shared_ptr<Logic>> NewLogic(std::string_view, std::string_view,
                                                 constant::RuleType, const common::SubRulesPtr&,
                                                 const common::ParseRuleFunc&);
  struct Parse;  // the one walk over a payload's parentheses
  Task<constant::RuleMatch> MatchSubRules(constant::Metadata& metadata,
                                          constant::RuleMatchHelper& helper,
                                          const std::string& name) const;
  constant::ImmediateMatch TryMatchSubRules(constant::Metadata& metadata,
                                            const constant::RuleMatchHelper& helper,
                                            const std::string& name) const;

  std::string payload_;  // SUB-RULE only: the others write theirs from their children
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<constant::RulePtr> rules_;
  std::weak_ptr<common::SubRules> subRules_;  // SUB-RULE only
  mutable std::once_flag payloadOnce_;
  mutable std::string normalised_;
};

// All children must match (none: always matches).
Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parseRule);
// Any child matches.
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const common::ParseRuleFunc& parseRule);
// Exactly one child, which must not match ("not rule must contain one rule").
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parseRule);
// Exactly one condition ("Sub-Rule rule must contain one rule"); `adapter` names the list.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const common::SubRulesPtr& subRules,
                                          const common::ParseRuleFunc& parseRule);

}  // namespace tessik::rules::logic
