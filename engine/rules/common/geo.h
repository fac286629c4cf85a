#pragma once
// What the geo rules (GEOIP, GEOSITE, IP-ASN) need of the geo data: the list files, the
// MaxMind databases and the mode switch between them, plus the DNS enhancer's fake broadcast
// address for GEOIP "lan". The geo data loaders and the DNS facade install the process-wide
// sources; until they do, geo rules other than GEOIP "lan" fail to build.
//
// The installed sources are read from any thread; installing replaces them atomically.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::rules::common {

// A loaded geo IP list.
class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  virtual int64_t Count() const = 0;
  virtual bool Match(const net::IpAddr& ip) const = 0;
};

// A loaded geo site list.
class GeoSiteMatcher {
 public:
  virtual ~GeoSiteMatcher() = default;
  virtual int64_t Count() const = 0;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
};

class GeoData {
 public:
  virtual ~GeoData() = default;
  // Make sure the file behind each kind exists and was verified (downloading it if need be).
  virtual Status InitGeoIP() = 0;
  virtual Status InitGeoSite() = 0;
  virtual Status InitASN() = 0;
  // True: IP lists come from the geo IP list file; false: from the MaxMind country database.
  virtual bool GeodataMode() const = 0;
  // Cached loads of one list by its code or rule text.
  virtual Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code) = 0;
  virtual Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(
      std::string_view name) = 0;
  // The country codes of an address in the country database (empty when none).
  virtual std::vector<std::string> LookupCode(const net::IpAddr& ip) = 0;
  struct ASNRecord {
    std::string number;  // decimal
    std::string organisation;
  };
  virtual ASNRecord LookupASN(const net::IpAddr& ip) = 0;
};

// The installed geo data; never null (a stand-in whose Init* fail until one is installed).
std::shared_ptr<GeoData> CurrentGeoData();
// The same for the matches of one thread: the installed value as this thread last saw it,
// read again only after an install, so a match takes no lock. Valid until this thread's next
// call.
GeoData& LocalGeoData();
void SetGeoData(std::shared_ptr<GeoData> data);

// Whether an address is the DNS enhancer's fake-IP broadcast address; none installed: false.
using FakeBroadcastTest = std::function<bool(const net::IpAddr&)>;
void SetFakeBroadcastTest(FakeBroadcastTest test);
bool IsFakeBroadcastIP(const net::IpAddr& ip);

}  // namespace tessik::rules::common
