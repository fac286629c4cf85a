#pragma once
// GEOIP (and SRC-GEOIP): the destination or source address is in a country's IP list, or, for
// the code "lan", is a local address. Also an address matcher (the sniffer's skip lists) and,
// wrapped as `DnsFallbackFilter`, the resolver's test of DNS answers to distrust.
//
// In geodata mode a code found for a connection is remembered in its metadata (DstGeoIP or
// SrcGeoIP); in MaxMind mode the first GEOIP rule of a connection stores the database's codes
// there (even none), and later GEOIP rules of the connection read them without a look-up.

#include <memory>
#include <string>
#include <string_view>

#include "common/net/addr.h"
#include "constant/rule.h"
#include "rules/common/base.h"
#include "rules/common/geo.h"

namespace tessik::rules::common {

// Private, unspecified, loopback, multicast or link-local unicast, or the DNS enhancer's fake
// broadcast address. IPv4-mapped IPv6 addresses count as IPv4.
bool IsLocalAddress(const net::IpAddr& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool isSourceIP, bool noResolveIP)
      : country_(std::move(country)),
        adapter_(std::move(adapter)),
        noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
  }
  // 0 for "lan" or when the list cannot be loaded.
  int64_t GetRecodeSize() const override;

  // Nothing is stored anywhere.
  bool MatchIp(const net::IpAddr& ip) const override;
  // The list of the code; fails with "not geodata mode" in MaxMind mode.
  Result<std::shared_ptr<const GeoIPMatcher>> GetIPMatcher() const;

  const std::string& Country() const { return country_; }
  bool IsLan() const { return country_ == "lan"; }

 private:
  constant::ImmediateMatch Decide(constant::Metadata& metadata) const;
  bool MatchAddress(constant::Metadata& metadata, const net::IpAddr& ip) const;

  std::string country_;  // lower case
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Lower-cases the code; any code but "lan" needs the geo IP data ("can't initial GeoIP: %s" is
// logged when it cannot be had) and, in geodata mode, loads its list at once.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc,
                                        bool noResolveIP);

// The resolver's fallback filter: true for an answer address to distrust.
class DnsFallbackFilter final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<GEOIP> geoip) : geoip_(std::move(geoip)) {}

  std::string Adapter() const override { return geoip_->Adapter(); }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override {
    return geoip_->Match(metadata, helper);
  }
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override {
    return geoip_->TryMatch(metadata, helper);
  }
  std::string Payload() const override { return geoip_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return geoip_->RuleType(); }
  int64_t GetRecodeSize() const override { return geoip_->GetRecodeSize(); }
  bool MatchIp(const net::IpAddr& ip) const override;

 private:
  std::shared_ptr<GEOIP> geoip_;
};

}  // namespace tessik::rules::common
