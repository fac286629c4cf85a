#include "model/korvex_config.h"

#include "model/defaults.h"

namespace tessik::app {

Tun Tun::getRealTun(RouteMode) const {
  Tun real = *this;
  real.autoRoute = true;
  real.routeAddress.clear();
  return real;
}

std::vector<std::string> FallbackFilter::defaultDomains() {
  return {std::begin(defaults::kFallbackDomains), std::end(defaults::kFallbackDomains)};
}

std::vector<std::string> Dns::defaultFakeIpFilter() {
  return {"*.lan", std::string(defaults::kLoginServiceHost)};
}

OrderedMap<std::string, std::string> Dns::defaultNameserverPolicy() {
  return {{std::string(defaults::kSearchSiteHost), "114.114.114.114"},
          {std::string(defaults::kInternalDomainPattern), "10.0.0.1"},
          {"geosite:cn", std::string(defaults::kResolverA)}};
}

std::vector<std::string> Dns::defaultNameserver_() {
  return {std::string(defaults::kResolverA), std::string(defaults::kResolverB)};
}

std::vector<std::string> Dns::defaultProxyServerNameserver() {
  return {std::string(defaults::kResolverA)};
}

std::string GeoXUrl::defaultUrl(int which) {
  static constexpr std::string_view files[] = {defaults::kGeoMmdbFile, defaults::kGeoAsnFile,
                                               defaults::kGeoIpFile, defaults::kGeoSiteFile};
  return std::string(defaults::kGeoDataBase) + std::string(files[which]);
}

Tun defaultTun() {
  return {};
}
Dns defaultDns() {
  return {};
}
GeoXUrl defaultGeoXUrl() {
  return {};
}

}  // namespace tessik::app
