#include "rules/common/process.h"

#include "common/text/unicode.h"
#include "component/wildcard/wildcard.h"

namespace tessik::rules::common {

namespace {

bool IsNameKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessName || t == constant::RuleType::ProcessNameRegex ||
         t == constant::RuleType::ProcessNameWildcard;
}

}  // namespace

std::string Process::LowerPattern(std::string_view pattern) {
  return text::ToLower(pattern);
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string adapter,
                                            constant::RuleType ruleType) {
  std::shared_ptr<const regex::Regex> regexp;
  if (ruleType == constant::RuleType::ProcessNameRegex ||
      ruleType == constant::RuleType::ProcessPathRegex) {
    auto compiled = regex::Regex::Compile(process, {.caseless = true});
    if (!compiled) return Fail(compiled.error());
    regexp = std::move(*compiled);
  }
  return std::make_shared<Process>(std::string(process), std::move(adapter), ruleType,
                                   std::move(regexp));
}

bool Process::MatchSubject(std::string_view subject) const {
  switch (ruleType_) {
    case constant::RuleType::ProcessNameRegex:
    case constant::RuleType::ProcessPathRegex:
      return regexp_->Search(subject);
    case constant::RuleType::ProcessNameWildcard:
    case constant::RuleType::ProcessPathWildcard:
      return wildcard::Match(loweredPattern_, text::ToLower(subject));
    default:
      return text::EqualFold(subject, pattern_);
  }
}

Task<constant::RuleMatch> Process::Match(constant::Metadata& metadata,
                                         constant::RuleMatchHelper& helper) {
  if (helper.FindProcess) co_await helper.FindProcess();
  const std::string& subject = IsNameKind(ruleType_) ? metadata.Process : metadata.ProcessPath;
  if (!MatchSubject(subject)) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

constant::ImmediateMatch Process::TryMatch(constant::Metadata& metadata,
                                           const constant::RuleMatchHelper& helper) {
  // The look-up may wait, and only the tunnel knows whether it already ran.
  if (helper.FindProcess) return constant::ImmediateMatch::Wait();
  const std::string& subject = IsNameKind(ruleType_) ? metadata.Process : metadata.ProcessPath;
  return constant::ImmediateMatch::Of(MatchSubject(subject), adapter_);
}

}  // namespace tessik::rules::common
