#include "rules/parser.h"

#include <algorithm>

#include "common/text/unicode.h"
#include "rules/common/domain.h"
#include "rules/common/geoip.h"
#include "rules/common/geosite.h"
#include "rules/common/inbound.h"
#include "rules/common/ipasn.h"
#include "rules/common/ipcidr.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/logic/logic.h"
#include "rules/provider/rule_set.h"

namespace tessik::rules {

namespace {

bool HasParam(const std::vector<std::string>& params, std::string_view word) {
  return std::find(params.begin(), params.end(), word) != params.end();
}

// Lifts a Result<shared_ptr<Kind>> to the rule interface.
template <typename T>
Result<constant::RulePtr> AsRule(Result<std::shared_ptr<T>> built) {
  if (!built) return Fail(built.error());
  return constant::RulePtr(std::move(*built));
}

}  // namespace

Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRulesPtr& subRules) {
  using constant::RuleType;
  if (type != "MATCH" && payload.empty()) {
    return Fail(Errorf("missing subsequent parameters: {}", type));
  }
  const bool source = HasParam(params, "src");
  const bool noResolve = source || HasParam(params, "no-resolve");
  std::string adapter(target);
  const common::ParseRuleFunc parse = ParseRule;

  if (type == "DOMAIN") {
    return constant::RulePtr(std::make_shared<common::Domain>(text::ToLower(payload), adapter));
  }
  if (type == "DOMAIN-SUFFIX") {
    return constant::RulePtr(
        std::make_shared<common::DomainSuffix>(text::ToLower(payload), adapter));
  }
  if (type == "DOMAIN-KEYWORD") {
    return constant::RulePtr(
        std::make_shared<common::DomainKeyword>(text::ToLower(payload), adapter));
  }
  if (type == "DOMAIN-WILDCARD") {
    return constant::RulePtr(
        std::make_shared<common::DomainWildcard>(text::ToLower(payload), adapter));
  }
  if (type == "DOMAIN-REGEX") return AsRule(common::NewDomainRegex(payload, adapter));
  if (type == "GEOSITE") return AsRule(common::NewGEOSITE(payload, adapter));
  if (type == "GEOIP") return AsRule(common::NewGEOIP(payload, adapter, source, noResolve));
  if (type == "SRC-GEOIP") return AsRule(common::NewGEOIP(payload, adapter, true, true));
  if (type == "IP-ASN") return AsRule(common::NewIPASN(payload, adapter, source, noResolve));
  if (type == "SRC-IP-ASN") return AsRule(common::NewIPASN(payload, adapter, true, true));
  if (type == "IP-CIDR" || type == "IP-CIDR6") {
    return AsRule(common::NewIPCIDR(
        payload, adapter,
        {common::WithIPCIDRSourceIP(source), common::WithIPCIDRNoResolve(noResolve)}));
  }
  if (type == "SRC-IP-CIDR") {
    return AsRule(common::NewIPCIDR(
        payload, adapter, {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)}));
  }
  if (type == "IP-SUFFIX") return AsRule(common::NewIPSuffix(payload, adapter, source, noResolve));
  if (type == "SRC-IP-SUFFIX") return AsRule(common::NewIPSuffix(payload, adapter, true, true));
  if (type == "SRC-PORT") return AsRule(common::NewPort(payload, adapter, RuleType::SrcPort));
  if (type == "DST-PORT") return AsRule(common::NewPort(payload, adapter, RuleType::DstPort));
  if (type == "IN-PORT") return AsRule(common::NewPort(payload, adapter, RuleType::InPort));
  if (type == "DSCP") return AsRule(common::NewDSCP(payload, adapter));
  if (type == "IN-USER") return AsRule(common::NewInUser(payload, adapter));
  if (type == "IN-NAME") return AsRule(common::NewInName(payload, adapter));
  if (type == "IN-TYPE") return AsRule(common::NewInType(payload, adapter));
  if (type == "PROCESS-NAME") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessName));
  }
  if (type == "PROCESS-PATH") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessPath));
  }
  if (type == "PROCESS-NAME-REGEX") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessNameRegex));
  }
  if (type == "PROCESS-PATH-REGEX") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessPathRegex));
  }
  if (type == "PROCESS-NAME-WILDCARD") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessNameWildcard));
  }
  if (type == "PROCESS-PATH-WILDCARD") {
    return AsRule(common::NewProcess(payload, adapter, RuleType::ProcessPathWildcard));
  }
  if (type == "NETWORK") return AsRule(common::NewNetworkType(payload, adapter));
  if (type == "UID") return Fail("uid rule not support this platform");
  if (type == "RULE-SET") {
    return constant::RulePtr(provider::NewRuleSet(payload, adapter, source, noResolve));
  }
  if (type == "SUB-RULE") return AsRule(logic::NewSubRule(payload, adapter, subRules, parse));
  if (type == "AND") return AsRule(logic::NewAND(payload, adapter, parse));
  if (type == "OR") return AsRule(logic::NewOR(payload, adapter, parse));
  if (type == "NOT") return AsRule(logic::NewNOT(payload, adapter, parse));
  if (type == "MATCH") return constant::RulePtr(std::make_shared<common::Match>(adapter));
  return Fail(Errorf("unsupported rule type: {}", type));
}

}  // namespace tessik::rules
