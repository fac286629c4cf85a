#include "rules/provider/rule_set.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "rules/logic/logic.h"

namespace tessik::rules::provider {

namespace {

// Rule sets entered from inside rule sets while one connection is matched; a profile's sets
// that name other sets do so a handful of times.
constexpr int kMaxNestedRuleSets = 10000;

std::atomic<std::shared_ptr<const RuleProviderLookup>>& LookupSlot() {
  static std::atomic<std::shared_ptr<const RuleProviderLookup>> slot;
  return slot;
}

// Swaps source and destination for the lifetime of the guard.
class SwapGuard {
 public:
  explicit SwapGuard(constant::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~SwapGuard() { m_.SwapSrcDst(); }
  SwapGuard(const SwapGuard&) = delete;
  SwapGuard& operator=(const SwapGuard&) = delete;

 private:
  constant::Metadata& m_;
};

// Runs the provider's match to its end on the calling thread. With no look-up offered, a
// rule-set body decides from the metadata alone and never suspends, so one run of a private
// event loop completes it; the loop is per thread and reused.
bool MatchNow(constant::provider::RuleProvider& provider, constant::Metadata& metadata) {
  thread_local asio::io_context loop(1);
  std::optional<bool> matched;
  auto match = [&]() -> Task<void> {
    constant::RuleMatchHelper none{};
    matched = co_await provider.Match(metadata, none);
  };
  asio::co_spawn(loop, match, asio::detached);
  loop.restart();
  loop.run();
  return matched.value_or(false);
}

}  // namespace

void SetRuleProviderLookup(RuleProviderLookup lookup) {
  LookupSlot().store(lookup ? std::make_shared<const RuleProviderLookup>(std::move(lookup))
                            : nullptr);
}

constant::provider::RuleProviderPtr LookupRuleProvider(std::string_view name) {
  auto lookup = LookupSlot().load();
  return lookup ? (*lookup)(name) : nullptr;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string adapter,
                                    bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::move(adapter), isSrc,
                                   noResolveIP);
}

Task<constant::RuleMatch> RuleSet::Match(constant::Metadata& metadata,
                                         constant::RuleMatchHelper& helper) {
  auto provider = LookupRuleProvider(ruleProviderName_);
  if (!provider) co_return constant::RuleMatch{};
  // Classical sets whose logic rules name one another (or themselves) would descend without
  // end, or branch out at every level: past the nesting bound, or past the budget of sets
  // entered from inside sets for one connection, a set matches nothing.
  const int depth = helper.ruleSetDepth + 1;
  if (depth > logic::kMaxRuleNesting) co_return constant::RuleMatch{};
  if (depth > 1 && ++helper.nestedRuleSets > kMaxNestedRuleSets) co_return constant::RuleMatch{};
  bool matched = false;
  if (isSrc_ || noResolveIP_) {
    constant::RuleMatchHelper inner{nullptr, helper.FindProcess, depth, helper.nestedRuleSets};
    std::optional<SwapGuard> swap;
    if (isSrc_) swap.emplace(metadata);
    matched = co_await provider->Match(metadata, inner);
    helper.nestedRuleSets = inner.nestedRuleSets;
  } else {
    // The caller's helper itself, so that a resolution done below is done once for all.
    helper.ruleSetDepth = depth;
    matched = co_await provider->Match(metadata, helper);
    helper.ruleSetDepth = depth - 1;
  }
  if (!matched) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  auto provider = LookupRuleProvider(ruleProviderName_);
  if (!provider) return false;
  constant::Metadata metadata;
  metadata.Host = std::string(domain);
  return MatchNow(*provider, metadata);
}

bool RuleSet::MatchIp(const net::IpAddr& ip) const {
  auto provider = LookupRuleProvider(ruleProviderName_);
  if (!provider) return false;
  constant::Metadata metadata;
  metadata.DstIP = ip;
  return MatchNow(*provider, metadata);
}

}  // namespace tessik::rules::provider
