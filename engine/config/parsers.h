#pragma once
// The section parsers that ParseRawConfig runs in order. Each reads its part of the raw record
// (and what earlier steps built) and adds its own context to the errors it returns. Declared
// here for ParseRawConfig and the tests; nothing else calls them.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/cidr/ipcidr_set.h"
#include "config/config.h"

namespace tessik::config {

// ---- domain and IP matcher lists ----

using DomainSetTrie = trie::DomainTrie<bool>;

// Plain entries go into `domainTrie` (a new one when null), "geosite:" and "rule-set:"
// entries become matchers of their own; the plain entries' matcher comes last and takes the
// trie's patterns over (the caller's trie is left empty).
Result<DomainMatchers> parseDomain(const std::vector<std::string>& domains,
                                   DomainSetTrie* domainTrie, std::string_view adapterName,
                                   const tunnel::RuleProviderMap& ruleProviders);
// Plain entries go into `ipSet` (a new one when null), "geoip:" and "rule-set:" entries become
// matchers of their own; the plain entries' matcher comes last.
Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& addresses, cidr::IpCidrSet* ipSet,
                               std::string_view adapterName,
                               const tunnel::RuleProviderMap& ruleProviders);
Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(
    std::string_view name, std::string_view adapterName,
    const tunnel::RuleProviderMap& ruleProviders);
Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(
    std::string_view name, std::string_view adapterName,
    const tunnel::RuleProviderMap& ruleProviders);

// ---- DNS, hosts and fake IPs ----

std::string parsePureDNSServer(std::string_view server);
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3);
Result<std::vector<dns::Policy>> parseNameServerPolicy(const std::optional<PolicyMap>& policies,
                                                       const tunnel::RuleProviderMap& ruleProviders,
                                                       bool respectRules, bool preferH3);
Result<std::vector<constant::RulePtr>> parseFakeIPRules(
    const std::vector<std::string>& lines, const tunnel::RuleProviderMap& ruleProviders);
Result<config::DNS> parseDNS(const RawConfig& raw, const tunnel::RuleProviderMap& ruleProviders);
Result<std::shared_ptr<HostTrie>> parseHosts(const RawConfig& raw);

// ---- rules, rule providers and sub-rules ----

Result<tunnel::RuleProviderMap> parseRuleProviders(const RawConfig& raw);
Result<rules::common::SubRulesPtr> parseSubRules(const RawConfig& raw,
                                                 const tunnel::ProxyMap& proxies,
                                                 const tunnel::RuleProviderMap& ruleProviders);
Result<tunnel::RuleList> parseRules(const std::vector<std::string>& rules,
                                    const tunnel::ProxyMap& proxies,
                                    const tunnel::RuleProviderMap& ruleProviders,
                                    const rules::common::SubRulesPtr& subRules,
                                    std::string_view format);
// The walk from `name` through the SUB-RULE lines; `chain` holds the names that led here and
// `acyclic` the names already proven to lead to no cycle (the walk then skips them), each with
// the length of the longest chain of lists from it. Chains longer than the rule nesting bound
// fail ("rule nested too deeply").
Status verifySubRuleCircularReferences(const std::string& name,
                                       const rules::common::SubRules& subRules,
                                       std::vector<std::string>& chain,
                                       std::map<std::string, size_t>& acyclic);

// ---- TUN, sniffer, listeners, users ----

std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords);
Result<ListenerMap> parseListeners(const RawConfig& raw);
// The TUN settings of `general` from the section, with the IPv4 address taken from the DNS
// fake-IP range; never fails.
void parseTun(const RawTun& rawTun, const config::DNS& dnsCfg, General& general);
void parseTuicServer(const RawTuicServer& rawTuic, General& general);
// The `tunnels` entries; each proxy they name must be one of `proxies`.
Result<std::vector<utils::Value>> parseTunnels(const RawConfig& raw,
                                               const tunnel::ProxyMap& proxies);
Result<sniffer::Config> parseSniffer(const RawSniffer& snifferRaw,
                                     const tunnel::RuleProviderMap& ruleProviders);

// ---- general settings ----

General parseGeneral(const RawConfig& raw);
Result<Controller> parseController(const RawConfig& raw);
// Whether the machine has a global IPv6 address (or the check is switched off).
bool verifyIP6();

}  // namespace tessik::config
