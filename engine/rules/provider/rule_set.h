#pragma once
// RULE-SET: the named rule-set provider matches the connection. The provider is looked up by
// name at every match in the tunnel's current table (installed through SetRuleProviderLookup),
// so a provider replaced by a reload is used without re-parsing the rules; an unknown name
// never matches. The same object serves as a domain matcher and an IP matcher (DNS policies,
// fake-IP filters, the sniffer's lists): a name or an address tested alone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/provider/provider.h"
#include "constant/rule.h"

namespace tessik::rules::provider {

// The tunnel's rule-provider table, by name; nullptr for an unknown name. Must be safe to call
// from any thread.
using RuleProviderLookup =
    std::function<constant::provider::RuleProviderPtr(std::string_view name)>;
// Installs the table every RULE-SET rule reads (none: every RULE-SET misses).
void SetRuleProviderLookup(RuleProviderLookup lookup);
constant::provider::RuleProviderPtr LookupRuleProvider(std::string_view name);

class RuleSet final : public constant::Rule,
                      public constant::DomainMatcher,
                      public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(std::move(ruleProviderName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  // A source-side rule asks the provider with source and destination swapped (and never
  // resolves); the metadata is swapped back on every way out.
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  // The provider asked about a destination that is only this name, or only this address.
  // Nothing is looked up on the way (no DNS, no process), so the answer is immediate.
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const net::IpAddr& ip) const override;

 private:
  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string adapter,
                                    bool isSrc, bool noResolveIP);

}  // namespace tessik::rules::provider
