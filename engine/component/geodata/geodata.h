#pragma once
// The geo data of GEOSITE, GEOIP and IP-ASN rules and of the DNS fallback filter: finding the
// list files and MaxMind databases in the home directory, downloading them when they are
// missing or invalid, loading one named list on demand, turning it into a matcher, and keeping
// loaded lists and matchers until a database update clears them.
//
// Downloads only keep a 2xx answer that verifies: the body goes to a temporary file in the
// same directory, is checked, and only then renamed into place, so nothing half-written or
// invalid is left at a data file's path. A failed load is never cached: the next use tries
// again.
//
// Process-wide state, thread-safe. The preparation routines (Init*) and cache misses read and
// download files on the calling thread: they run while a configuration is applied; on a worker
// thread a miss (only after a cache clear) blocks it for one file read.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/geodata/router/router.h"

namespace tessik::geodata {

// --- settings (the configuration's "geodata-loader", "geosite-matcher", "geodata-mode",
// "geox-url") ---

// "memc" is read as "memconservative"; other names are kept and fail at load time.
void SetLoader(std::string_view name);
std::string LoaderName();
// "mph" and "hybrid" select the hash group, anything else the succinct group.
void SetSiteMatcher(std::string_view kind);
std::string SiteMatcher();
// On: IP lists come from the IP list file; off: from the MaxMind country database.
void SetGeodataMode(bool on);
bool GeodataMode();

struct GeoXUrl {
  std::string geoIP;    // the IP list file
  std::string geoSite;  // the site list file
  std::string mmdb;     // the country database
  std::string asn;      // the AS-number database
};
void SetGeoXUrl(GeoXUrl urls);
GeoXUrl CurrentGeoXUrl();

// Whether GEOSITE, GEOIP and IP-ASN data were asked for since start (the geo database updater
// refreshes only those).
bool GeoSiteUsed();
bool GeoIPUsed();
bool ASNUsed();

// --- preparation: make sure the file exists and verifies, downloading it if need be ---
Status InitGeoSite();
Status InitGeoIP();
Status InitASN();

// Loads the "cn" matcher of the site list file name or the IP list file name (through the
// caches); anything else fails with "not support name".
Status Verify(std::string_view name);

// The matcher of a GEOSITE rule text ("!" negates; "@attr" filters by attributes).
Result<std::shared_ptr<const router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view rule);
// The matcher of a GEOIP code in geodata mode ("!" negates).
Result<std::shared_ptr<const router::IPMatcher>> LoadGeoIPMatcher(std::string_view code);

// The checks a downloaded file passes before it may replace a data file (the geo database
// updater's too): a list file must hold a "cn" list that loads and builds, a MaxMind database
// must open. They read the whole file: run them off the workers.
Status CheckGeoSiteFile(const std::string& path);
Status CheckGeoIPFile(const std::string& path);
Status CheckMMDBFile(const std::string& path);

void ClearGeoSiteCache();
void ClearGeoIPCache();
// The same, but every list and matcher loaded before is built again from the files first, on
// the calling thread (a geo database update's own), and swapped in at once: rules move to the
// new data without a worker building a matcher at its next match.
void ReloadGeoSiteCache();
void ReloadGeoIPCache();
// Forgets that the files were verified, so the next preparation checks them again (after a
// database update has replaced them).
void ResetVerified();

// Makes this the geo data that GEOIP, GEOSITE and IP-ASN rules and the DNS fallback filter
// use. Idempotent.
void Install();

}  // namespace tessik::geodata
