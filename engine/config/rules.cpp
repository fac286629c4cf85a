// Rule providers, sub-rule lists and the rule list, every reference checked by name.

#include <algorithm>

#include "config/parsers.h"
#include "rules/logic/logic.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "rules/wrapper/wrapper.h"

namespace tessik::config {

Result<tunnel::RuleProviderMap> parseRuleProviders(const RawConfig& raw) {
  // Rule-set matchers find their providers in the tunnel's table when they match.
  rules::provider::SetRuleProviderLookup(&tunnel::FindRuleProvider);
  tunnel::RuleProviderMap providers;
  if (!raw.RuleProvider) return providers;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    auto provider = rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule);
    if (!provider) return Fail(provider.error());
    providers.emplace(name, std::move(*provider));
  }
  return providers;
}

Result<rules::common::SubRulesPtr> parseSubRules(const RawConfig& raw,
                                                 const tunnel::ProxyMap& proxies,
                                                 const tunnel::RuleProviderMap& ruleProviders) {
  auto subRules = std::make_shared<rules::common::SubRules>();
  if (!raw.SubRules) return subRules;
  // Every name exists before any list is parsed, so lines may name lists parsed later.
  for (const auto& [name, lines] : *raw.SubRules) (*subRules)[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    auto parsed =
        parseRules(lines, proxies, ruleProviders, subRules, fmt::format("sub-rules[{}]", name));
    if (!parsed) return Fail(parsed.error());
    (*subRules)[name] = std::move(*parsed);
  }
  std::map<std::string, size_t> acyclic;
  for (const auto& [name, lines] : *raw.SubRules) {
    std::vector<std::string> chain;
    if (auto st = verifySubRuleCircularReferences(name, *subRules, chain, acyclic); !st) {
      return Fail(st.error());
    }
  }
  return subRules;
}

Status verifySubRuleCircularReferences(const std::string& name,
                                       const rules::common::SubRules& subRules,
                                       std::vector<std::string>& chain,
                                       std::map<std::string, size_t>& acyclic) {
  if (acyclic.contains(name)) return {};
  // Matching descends once per list of a chain, so chains are held to the nesting bound.
  constexpr auto kMaxChain = static_cast<size_t>(rules::logic::kMaxRuleNesting);
  chain.push_back(name);
  size_t height = 1;
  const auto& rules = subRules.at(name);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != constant::RuleType::SubRules) continue;
    const std::string target = rules[i]->Adapter();
    if (!subRules.contains(target)) {
      return Fail(Errorf("sub-rule[{}:{}] error: [{}] not found", i, name, target));
    }
    if (std::find(chain.begin(), chain.end(), target) != chain.end()) {
      chain.push_back(target);
      return Fail(Errorf("sub-rule error: circular references [{}]", fmt::join(chain, "->")));
    }
    if (!acyclic.contains(target)) {
      if (chain.size() >= kMaxChain) {
        return Fail(Errorf("sub-rule[{}:{}] error: {}", i, name, rules::logic::NestedTooDeeply()));
      }
      if (auto st = verifySubRuleCircularReferences(target, subRules, chain, acyclic); !st) {
        return st;
      }
    }
    const size_t below = acyclic.at(target);
    if (chain.size() + below > kMaxChain) {
      return Fail(Errorf("sub-rule[{}:{}] error: {}", i, name, rules::logic::NestedTooDeeply()));
    }
    height = std::max(height, below + 1);
  }
  // Walked to every end without meeting the chain: no cycle passes through this list, so
  // other walks that reach it need not enter it again (shared targets would otherwise make
  // the walk exponential).
  chain.pop_back();
  acyclic.emplace(name, height);
  return {};
}

Result<tunnel::RuleList> parseRules(const std::vector<std::string>& rulesConfig,
                                    const tunnel::ProxyMap& proxies,
                                    const tunnel::RuleProviderMap& ruleProviders,
                                    const rules::common::SubRulesPtr& subRules,
                                    std::string_view format) {
  tunnel::RuleList rules;
  rules.reserve(rulesConfig.size());
  const bool topLevel = format == "rules";
  for (size_t idx = 0; idx < rulesConfig.size(); ++idx) {
    const std::string& line = rulesConfig[idx];
    const rules::common::RulePayload parts = rules::common::ParseRulePayload(line, true);
    if (parts.target.empty()) {
      return Fail(Errorf("{}[{}] [{}] error: format invalid", format, idx, line));
    }
    if (!proxies.contains(parts.target)) {
      if (parts.type != "SUB-RULE") {
        return Fail(
            Errorf("{}[{}] [{}] error: proxy [{}] not found", format, idx, line, parts.target));
      }
      if (!subRules || !subRules->contains(parts.target)) {
        return Fail(
            Errorf("{}[{}] [{}] error: sub-rule [{}] not found", format, idx, line, parts.target));
      }
    }
    auto rule = rules::ParseRule(parts.type, parts.payload, parts.target, parts.params, subRules);
    if (!rule) return Fail(Errorf("{}[{}] [{}] error: {}", format, idx, line, rule.error()));
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(provider)) {
        return Fail(
            Errorf("{}[{}] [{}] error: rule set [{}] not found", format, idx, line, provider));
      }
    }
    if (topLevel) {
      rules.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      rules.push_back(std::move(*rule));
    }
  }
  return rules;
}

}  // namespace tessik::config
