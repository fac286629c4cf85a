// Lists that mix plain domains or address ranges with references to geo data and rule sets
// (fake-IP filter, DNS policy keys, the sniffer's lists) as matcher objects.

#include "common/text/unicode.h"
#include "config/parsers.h"
#include "log/log.h"
#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/provider/rule_set.h"

namespace tessik::config {

namespace {

using constant::provider::RuleBehavior;

// The plain domains of a list, matched through the trie they were collected in.
class TrieDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit TrieDomainMatcher(DomainSetTrie trie) : trie_(std::move(trie)) {}
  bool MatchDomain(std::string_view domain) const override {
    return trie_.Search(domain) != nullptr;
  }

 private:
  DomainSetTrie trie_;
};

// Whether the entry starts with `prefix` ("geosite:", ...), whatever the letter case; then the
// names of the entry's second ":"-separated part, split at ",".
bool ReferenceNames(std::string_view entry, std::string_view prefix,
                    std::vector<std::string>& names) {
  if (entry.size() < prefix.size() || !text::EqualFold(entry.substr(0, prefix.size()), prefix)) {
    return false;
  }
  const std::vector<std::string> parts = text::Split(entry, ':');
  for (std::string& name : text::Split(parts[1], ',')) names.push_back(std::move(name));
  return true;
}

// The provider of a rule-set reference and the check of its behaviour: `wrong` is refused with
// `wrongText`, a classical provider is accepted with the warning `classicalText`.
Result<constant::provider::RuleProviderPtr> RuleSetProvider(
    std::string_view name, const tunnel::RuleProviderMap& ruleProviders, RuleBehavior wrong,
    std::string_view wrongText, std::string_view classicalText) {
  auto it = ruleProviders.find(name);
  if (it == ruleProviders.end()) return Fail(Errorf("not found rule-set: {}", name));
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == wrong) {
    return Fail(Errorf("rule provider type error, except {},actual {}", wrongText,
                       constant::provider::String(behavior)));
  }
  if (behavior == RuleBehavior::Classical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name,
                constant::provider::String(behavior), classicalText);
  }
  return it->second;
}

}  // namespace

Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(
    std::string_view name, std::string_view adapterName,
    const tunnel::RuleProviderMap& ruleProviders) {
  auto provider = RuleSetProvider(name, ruleProviders, RuleBehavior::IPCIDR, "domain", "domain");
  if (!provider) return Fail(provider.error());
  return rules::provider::NewRuleSet(name, std::string(adapterName), false, true);
}

Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(
    std::string_view name, std::string_view adapterName,
    const tunnel::RuleProviderMap& ruleProviders) {
  auto provider = RuleSetProvider(name, ruleProviders, RuleBehavior::Domain, "ipcidr", "ip");
  if (!provider) return Fail(provider.error());
  return rules::provider::NewRuleSet(name, std::string(adapterName), false, true);
}

Result<DomainMatchers> parseDomain(const std::vector<std::string>& domains,
                                   DomainSetTrie* domainTrie, std::string_view adapterName,
                                   const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<std::string> geositeNames;
  std::vector<std::string> ruleSetNames;
  DomainSetTrie ownTrie;
  DomainSetTrie* plain = domainTrie != nullptr ? domainTrie : &ownTrie;
  for (const std::string& domain : domains) {
    if (ReferenceNames(domain, "geosite:", geositeNames)) continue;
    if (ReferenceNames(domain, "rule-set:", ruleSetNames)) continue;
    if (auto st = plain->Insert(domain, true); !st) return Fail(st.error());
  }

  DomainMatchers matchers;
  for (const std::string& name : geositeNames) {
    auto geosite = rules::common::NewGEOSITE(name, std::string(adapterName));
    if (!geosite) return Fail(geosite.error());
    matchers.push_back(std::move(*geosite));
  }
  for (const std::string& name : ruleSetNames) {
    auto ruleSet = parseDomainRuleSet(name, adapterName, ruleProviders);
    if (!ruleSet) return Fail(ruleSet.error());
    matchers.push_back(std::move(*ruleSet));
  }
  if (!plain->IsEmpty()) {
    plain->Optimize();
    matchers.push_back(std::make_shared<TrieDomainMatcher>(std::move(*plain)));
  }
  return matchers;
}

Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& addresses, cidr::IpCidrSet* ipSet,
                               std::string_view adapterName,
                               const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<std::string> geoipNames;
  std::vector<std::string> ruleSetNames;
  cidr::IpCidrSet ownSet;
  cidr::IpCidrSet* plain = ipSet != nullptr ? ipSet : &ownSet;
  for (const std::string& address : addresses) {
    if (ReferenceNames(address, "geoip:", geoipNames)) continue;
    if (ReferenceNames(address, "rule-set:", ruleSetNames)) continue;
    if (auto st = plain->AddIpCidrForString(address); !st) return Fail(st.error());
  }

  IpMatchers matchers;
  for (const std::string& code : geoipNames) {
    auto geoip = rules::common::NewGEOIP(code, std::string(adapterName), false, false);
    if (!geoip) return Fail(geoip.error());
    matchers.push_back(std::move(*geoip));
  }
  for (const std::string& name : ruleSetNames) {
    auto ruleSet = parseIPRuleSet(name, adapterName, ruleProviders);
    if (!ruleSet) return Fail(ruleSet.error());
    matchers.push_back(std::move(*ruleSet));
  }
  if (!plain->IsEmpty()) {
    if (auto st = plain->Merge(); !st) return Fail(st.error());
    matchers.push_back(std::make_shared<cidr::IpCidrSet>(*plain));
  }
  return matchers;
}

}  // namespace tessik::config
