#include "component/fakeip/skipper.h"

#include "constant/metadata.h"

namespace tessik::fakeip {

Task<bool> Skipper::ShouldSkipped(std::string host) const {
  if (!Rules.empty()) {
    constant::Metadata metadata;
    metadata.Host = host;
    // The filter must never trigger a lookup of its own (that would come back here) nor a
    // process search, so the helpers do nothing.
    constant::RuleMatchHelper helper{[]() -> Task<void> { co_return; },
                                     []() -> Task<void> { co_return; }};
    for (const auto& rule : Rules) {
      auto match = co_await rule->Match(metadata, helper);
      if (match.matched) co_return match.adapter == "real-ip";
    }
    co_return false;
  }
  co_return ShouldSkippedByHost(host);
}

bool Skipper::ShouldSkippedByHost(std::string_view host) const {
  bool matched = false;
  for (const auto& matcher : Host) {
    if (matcher && matcher->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  if (Mode == constant::FilterMode::WhiteList) return !matched;
  return matched;
}

}  // namespace tessik::fakeip
