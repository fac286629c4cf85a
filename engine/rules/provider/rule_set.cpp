#include "rules/provider/rule_set.h"

#include <atomic>

namespace tessik::rules::provider {

namespace {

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
  bool matched = false;
  if (isSrc_) {
    constant::RuleMatchHelper sourceHelper{nullptr, helper.FindProcess};
    SwapGuard swap(metadata);
    matched = co_await provider->Match(metadata, sourceHelper);
  } else if (noResolveIP_) {
    constant::RuleMatchHelper noResolve{nullptr, helper.FindProcess};
    matched = co_await provider->Match(metadata, noResolve);
  } else {
    matched = co_await provider->Match(metadata, helper);
  }
  if (!matched) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

}  // namespace tessik::rules::provider
