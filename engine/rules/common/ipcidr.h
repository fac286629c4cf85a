#pragma once
// IP-CIDR (IP-CIDR6, SRC-IP-CIDR) and IP-SUFFIX (SRC-IP-SUFFIX): the destination (or source)
// address is in a prefix, or ends with the same bits as a given address. An IPv4-mapped IPv6
// address counts as the IPv4 address it maps; otherwise the families never match each other.
// Before reading the destination, a rule without no-resolve asks the tunnel to resolve it.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/prefix.h"
#include "rules/common/base.h"

namespace tessik::rules::common {

class IPCIDR final : public Base {
 public:
  IPCIDR(net::Prefix prefix, std::string adapter) : ipnet_(prefix), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  // The prefix as parsed: the address unmasked, "/", the length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool MatchIP(const net::IpAddr& ip) const;

  bool IsSourceIP() const { return isSourceIP_; }
  bool NoResolveIP() const { return noResolveIP_; }

 private:
  friend struct IPCIDROption;
  net::Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

struct IPCIDROption {
  bool source = false;  // which flag: the source flag, else the no-resolve flag
  bool value = false;
  void Apply(IPCIDR& rule) const { (source ? rule.isSourceIP_ : rule.noResolveIP_) = value; }
};
inline IPCIDROption WithIPCIDRSourceIP(bool b) {
  return {true, b};
}
inline IPCIDROption WithIPCIDRNoResolve(bool b) {
  return {false, b};
}

// A payload that is no prefix (a bare address too) fails with "payloadRule error".
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter,
                                          std::initializer_list<IPCIDROption> options = {});

class IPSuffix final : public Base {
 public:
  IPSuffix(std::vector<uint8_t> ipBytes, int bits, std::string payload, std::string adapter,
           bool isSourceIP, bool noResolveIP)
      : ipBytes_(std::move(ipBytes)),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        isSourceIP_(isSourceIP),
        noResolveIP_(noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  bool MatchIP(const net::IpAddr& ip) const;

 private:
  std::vector<uint8_t> ipBytes_;  // 4 or 16
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_;
  bool noResolveIP_;
};

// "payloadRule error" when the payload is no prefix.
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter,
                                              bool isSrc, bool noResolveIP);

}  // namespace tessik::rules::common
