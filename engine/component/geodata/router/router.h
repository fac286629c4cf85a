#pragma once
// The records of the geo data list files and the matchers built from one list: a domain
// matcher for a site list (a frozen succinct set plus keyword and pattern matchers, or the
// hash group) and an address matcher for an IP list.
//
// Matchers are immutable once built and shared by every rule and filter that uses the list.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/geodata/strmatcher/matchers.h"
#include "component/geodata/strmatcher/mph_matcher.h"
#include "component/trie/domain_set.h"
#include "rules/common/geo.h"

namespace tessik::router {

// The kinds of a site-list record: keyword, pattern, the name and names below it, the name
// exactly. Stored as read, so a file may hold values outside the four.
enum DomainType : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
// "Plain", "Regex", "Domain", "Full"; "" for any other value.
std::string_view DomainTypeName(int32_t type);

struct DomainAttribute {
  std::string key;
  bool boolValue = false;
  int64_t intValue = 0;
};

struct DomainRecord {
  int32_t type = Plain;
  std::string value;
  std::vector<DomainAttribute> attribute;

  // Whether one of the attribute keys equals `name` (letter case ignored).
  bool HasAttribute(std::string_view name) const;
};

struct CidrRecord {
  std::string ip;  // 4 or 16 bytes in a valid list
  uint32_t prefix = 0;
};

using DomainMatcher = rules::common::GeoSiteMatcher;
using IPMatcher = rules::common::GeoIPMatcher;

// Domain and Full records into a succinct set; Plain and Regex records as string matchers
// tried after it, in record order. A pattern that does not compile or a name the trie refuses
// fails the build.
Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(
    const std::vector<DomainRecord>& records);
// Every record into the hash group; a type outside 0 to 3 fails with
// "unsupported domain type <n>".
Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(
    const std::vector<DomainRecord>& records);
// "error when loading GeoIP: invalid IP: <bytes>" for an address of another length than 4 or
// 16 bytes, "error when loading GeoIP: <cause>" for a prefix longer than the address.
Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const std::vector<CidrRecord>& cidrs);

// The opposite answers (the count stays the wrapped matcher's).
std::shared_ptr<const DomainMatcher> NotDomainMatcher(std::shared_ptr<const DomainMatcher> inner);
std::shared_ptr<const IPMatcher> NotIPMatcher(std::shared_ptr<const IPMatcher> inner);

}  // namespace tessik::router
