#pragma once
// `Skipper`: which names get their real addresses in fake-IP mode instead of a fake one
// ("fake-ip-filter" with "fake-ip-filter-mode"). Immutable once built; safe to share.

#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "constant/dns.h"
#include "constant/rule.h"

namespace tessik::fakeip {

struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // With rules: the first matching rule decides (true for the target "real-ip"); no match is
  // false. Otherwise: a host matcher matched (blacklist, rule), or none matched (whitelist).
  Task<bool> ShouldSkipped(std::string host) const;
  // The same without rules, for callers outside a coroutine; rules are not consulted.
  bool ShouldSkippedByHost(std::string_view host) const;
  bool HasRules() const { return !Rules.empty(); }
};

}  // namespace tessik::fakeip
