#pragma once
// The kinds of routing rules.

#include <cstdint>
#include <string_view>

#include "common/enum_format.h"

namespace tessik::constant {

enum class RuleType : int64_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  GEOSITE = 5,
  GEOIP = 6,
  SrcGEOIP = 7,
  IPASN = 8,
  SrcIPASN = 9,
  IPCIDR = 10,
  SrcIPCIDR = 11,
  IPSuffix = 12,
  SrcIPSuffix = 13,
  SrcPort = 14,
  DstPort = 15,
  InPort = 16,
  DSCP = 17,
  InUser = 18,
  InName = 19,
  InType = 20,
  ProcessName = 21,
  ProcessPath = 22,
  ProcessNameRegex = 23,
  ProcessPathRegex = 24,
  ProcessNameWildcard = 25,
  ProcessPathWildcard = 26,
  RuleSet = 27,
  Network = 28,
  Uid = 29,
  SubRules = 30,
  MATCH = 31,
  AND = 32,
  OR = 33,
  NOT = 34,
};
// The kind's text ("Domain", "GeoSite", "AND", ...); any other value "Unknown".
std::string_view String(RuleType type);

}  // namespace tessik::constant
