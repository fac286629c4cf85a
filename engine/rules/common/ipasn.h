#pragma once
// IP-ASN (and SRC-IP-ASN): the autonomous system of the destination (or source) address has
// the given number. Every match stores "<number> <organisation>" in the metadata's DstIPASN
// (or SrcIPASN), matched or not.

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"
#include "rules/common/geo.h"

namespace tessik::rules::common {

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool isSourceIP, bool noResolveIP)
      : asn_(std::move(asn)),
        adapter_(std::move(adapter)),
        noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  constant::ImmediateMatch Decide(constant::Metadata& metadata) const;

  std::string asn_;  // as written
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Needs the AS-number database ("can't initial ASN: %s" is logged when it cannot be had).
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool isSrc,
                                      bool noResolveIP);

}  // namespace tessik::rules::common
