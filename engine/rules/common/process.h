#pragma once
// The process rules: PROCESS-NAME and PROCESS-PATH (equal ignoring case), their -REGEX forms
// (case-insensitive, somewhere in the subject) and -WILDCARD forms (globs, lower-cased). The
// subject is the owning process's file name for the NAME kinds and its full path for the PATH
// kinds; before reading it, the rule asks the tunnel to find the process.

#include <memory>
#include <string>
#include <string_view>

#include "common/regex/regex.h"
#include "rules/common/base.h"

namespace tessik::rules::common {

class Process final : public Base {
  static bool IsWildcardKind(constant::RuleType t) {
    return t == constant::RuleType::ProcessNameWildcard ||
           t == constant::RuleType::ProcessPathWildcard;
  }
  static std::string LowerPattern(std::string_view pattern);

 public:
  Process(std::string pattern, std::string adapter, constant::RuleType ruleType,
          std::shared_ptr<const regex::Regex> regexp)
      : pattern_(std::move(pattern)),
        adapter_(std::move(adapter)),
        ruleType_(ruleType),
        regexp_(std::move(regexp)),
        loweredPattern_(IsWildcardKind(ruleType) ? LowerPattern(pattern_) : std::string()) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }
  bool MatchSubject(std::string_view subject) const;

 private:
  std::string pattern_;  // as written
  std::string adapter_;
  constant::RuleType ruleType_;
  std::shared_ptr<const regex::Regex> regexp_;  // regex kinds only
  std::string loweredPattern_;                  // wildcard kinds only
};

// `ruleType` is one of the six process kinds; a regex the engine refuses gives its error.
Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string adapter,
                                            constant::RuleType ruleType);

}  // namespace tessik::rules::common
