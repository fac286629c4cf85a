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
                                         constant::RuleMatchHelper& /*helper*/) {
  const std::string& host = metadata.RuleHost();
  if (host.empty()) co_return constant::RuleMatch{};
  auto matcher = GetDomainMatcher();
  if (!matcher || !(*matcher)->ApplyDomain(host)) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

Result<std::shared_ptr<const GeoSiteMatcher>> GEOSITE::GetDomainMatcher() const {
  return CurrentGeoData()->LoadGeoSiteMatcher(country_);
}

int64_t GEOSITE::GetRecodeSize() const {
  auto matcher = GetDomainMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

}  // namespace tessik::rules::common
