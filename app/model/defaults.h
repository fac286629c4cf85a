#pragma once

// The outside hosts that the default settings name. They are our choice; the golden file of
// the default settings document fixes them, so a change here shows up in review.

#include <string_view>

namespace tessik::app::defaults {

// A public connectivity check on plain HTTP; answers 204 with an empty body.
inline constexpr std::string_view kTestUrl = "http://www.gstatic.com/generate_204";

// Domestic services that must not go through the system proxy (before the private ranges).
inline constexpr std::string_view kBypassServices[5] = {
    "*zhihu.com", "*zhimg.com", "*jd.com", "100ime-iat-api.xfyun.cn", "*360buyimg.com"};

// Public DNS-over-HTTPS resolvers.
inline constexpr std::string_view kResolverA = "https://doh.pub/dns-query";
inline constexpr std::string_view kResolverB = "https://dns.alidns.com/dns-query";
// Nameserver policy keys: a domestic search site and an internal-looking company domain.
inline constexpr std::string_view kSearchSiteHost = "www.baidu.com";
inline constexpr std::string_view kInternalDomainPattern = "+.internal.crop.com";
// A messaging service's local login helper, which must resolve to its real address.
inline constexpr std::string_view kLoginServiceHost = "localhost.ptlogin2.qq.com";
// Foreign services the fallback filter sends to the fallback resolvers.
inline constexpr std::string_view kFallbackDomains[3] = {"+.google.com", "+.facebook.com",
                                                         "+.youtube.com"};

// Latest releases of the geo data files.
inline constexpr std::string_view kGeoDataBase =
    "https://github.com/tessik-app/rules-data/releases/download/latest/";
inline constexpr std::string_view kGeoMmdbFile = "geoip.ovreldb";
inline constexpr std::string_view kGeoAsnFile = "GeoLite2-ASN.mmdb";
inline constexpr std::string_view kGeoIpFile = "geoip.dat";
inline constexpr std::string_view kGeoSiteFile = "geosite.dat";

}  // namespace tessik::app::defaults
