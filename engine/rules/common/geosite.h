#pragma once
// GEOSITE: the host (sniffed host first) is in a named geo site list. The list is fetched for
// every match through the geo data's cache, so a reloaded list is used at once. Also a domain
// matcher (DNS policies, fake-IP filters, the sniffer's lists).

#include <memory>
#include <string>
#include <string_view>

#include "constant/rule.h"
#include "rules/common/base.h"
#include "rules/common/geo.h"

namespace tessik::rules::common {

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter)
      : country_(std::move(country)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }
  int64_t GetRecodeSize() const override;
  Result<std::shared_ptr<const GeoSiteMatcher>> GetDomainMatcher() const;
  bool MatchDomain(std::string_view domain) const override;

 private:
  std::string country_;  // as written
  std::string adapter_;
};

// Needs the geo site data ("can't initial GeoSite: %s" is logged when it cannot be had) and
// loads the list at once ("load GeoSite data error, %w").
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter);

}  // namespace tessik::rules::common
