#include "rules/common/geoip.h"

#include <algorithm>

#include "common/text/unicode.h"
#include "log/log.h"

namespace tessik::rules::common {

namespace {

bool Contains(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool IsLocalAddress(const net::IpAddr& raw) {
  if (!raw.IsValid()) return false;
  const net::IpAddr ip = raw.Unmap();
  const auto b = ip.Bytes();
  if (ip.IsUnspecified() || ip.IsLoopback()) return true;
  if (ip.Is4()) {
    if (b[0] == 10) return true;                          // 10.0.0.0/8
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;  // 172.16.0.0/12
    if (b[0] == 192 && b[1] == 168) return true;          // 192.168.0.0/16
    if ((b[0] & 0xF0) == 224) return true;                // multicast
    if (b[0] == 169 && b[1] == 254) return true;          // link-local unicast
  } else {
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFF) return true;                           // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  }
  return IsFakeBroadcastIP(ip);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc,
                                        bool noResolveIP) {
  auto rule =
      std::make_shared<GEOIP>(text::ToLower(country), std::move(adapter), isSrc, noResolveIP);
  if (rule->IsLan()) return rule;
  auto geo = CurrentGeoData();
  if (auto st = geo->InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: {}", st.error());
    return Fail(st.error());
  }
  if (geo->GeodataMode()) {
    auto matcher = geo->LoadGeoIPMatcher(rule->Country());
    if (!matcher)
      return Fail(Error::WithCause(fmt::format("[GeoIP] {}", matcher.error()), matcher.error()));
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", rule->Country(),
                rule->Adapter(), (*matcher)->Count());
  }
  return rule;
}

Task<constant::RuleMatch> GEOIP::Match(constant::Metadata& metadata,
                                       constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) co_await helper.ResolveIP();
  co_return Decide(metadata).ToRuleMatch();
}

constant::ImmediateMatch GEOIP::TryMatch(constant::Metadata& metadata,
                                         const constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) {
    return constant::ImmediateMatch::Wait();
  }
  return Decide(metadata);
}

constant::ImmediateMatch GEOIP::Decide(constant::Metadata& metadata) const {
  const net::IpAddr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  return constant::ImmediateMatch::Of(ip.IsValid() && MatchAddress(metadata, ip), adapter_);
}

bool GEOIP::MatchAddress(constant::Metadata& metadata, const net::IpAddr& ip) const {
  if (IsLan()) return IsLocalAddress(ip);
  auto& codes = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  GeoData& geo = LocalGeoData();
  if (geo.GeodataMode()) {
    if (codes && Contains(*codes, country_)) return true;
    auto matcher = geo.LoadGeoIPMatcher(country_);
    if (!matcher || !(*matcher)->Match(ip.Unmap())) return false;
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return true;
  }
  if (!codes) codes = geo.LookupCode(ip.Unmap());
  return Contains(*codes, country_);
}

bool GEOIP::MatchIp(const net::IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (IsLan()) return IsLocalAddress(ip);
  auto geo = CurrentGeoData();
  if (geo->GeodataMode()) {
    auto matcher = geo->LoadGeoIPMatcher(country_);
    return matcher && (*matcher)->Match(ip.Unmap());
  }
  return Contains(geo->LookupCode(ip.Unmap()), country_);
}

Result<std::shared_ptr<const GeoIPMatcher>> GEOIP::GetIPMatcher() const {
  auto geo = CurrentGeoData();
  if (!geo->GeodataMode()) return Fail("not geodata mode");
  auto matcher = geo->LoadGeoIPMatcher(country_);
  if (!matcher)
    return Fail(Error::WithCause(fmt::format("[GeoIP] {}", matcher.error()), matcher.error()));
  return matcher;
}

int64_t GEOIP::GetRecodeSize() const {
  if (IsLan()) return 0;
  auto matcher = GetIPMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

bool DnsFallbackFilter::MatchIp(const net::IpAddr& ip) const {
  if (!ip.IsValid() || IsLocalAddress(ip)) return false;
  if (geoip_->IsLan()) return true;
  auto geo = CurrentGeoData();
  if (geo->GeodataMode()) {
    auto matcher = geo->LoadGeoIPMatcher(geoip_->Country());
    return matcher && !(*matcher)->Match(ip.Unmap());
  }
  return !Contains(geo->LookupCode(ip.Unmap()), geoip_->Country());
}

}  // namespace tessik::rules::common
