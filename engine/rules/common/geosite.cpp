#include "rules/common/geosite.h"

#include "log/log.h"

namespace tessik::rules::common {

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter) {
  auto geo = CurrentGeoData();
  if (auto st = geo->InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: {}", st.error());
    return Fail(st.error());
  }
  auto matcher = geo->LoadGeoSiteMatcher(country);
  if (!matcher) {
    return Fail(Error::WithCause(fmt::format("load GeoSite data error, {}", matcher.error()),
                                 matcher.error()));
  }
  auto rule = std::make_shared<GEOSITE>(std::string(country), std::move(adapter));
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, rule->Adapter(),
              (*matcher)->Count());
  return rule;
}

Task<constant::RuleMatch> GEOSITE::Match(constant::Metadata& metadata,
                                         constant::RuleMatchHelper& helper) {
  co_return TryMatch(metadata, helper).ToRuleMatch();
}

constant::ImmediateMatch GEOSITE::TryMatch(constant::Metadata& metadata,
                                           const constant::RuleMatchHelper&) {
  const std::string& host = metadata.RuleHost();
  if (host.empty()) return constant::ImmediateMatch::Miss();
  auto matcher = LocalGeoData().LoadGeoSiteMatcher(country_);
  return constant::ImmediateMatch::Of(matcher && (*matcher)->ApplyDomain(host), adapter_);
}

Result<std::shared_ptr<const GeoSiteMatcher>> GEOSITE::GetDomainMatcher() const {
  return CurrentGeoData()->LoadGeoSiteMatcher(country_);
}

int64_t GEOSITE::GetRecodeSize() const {
  auto matcher = GetDomainMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

}  // namespace tessik::rules::common
