#pragma once
// SRC-PORT, DST-PORT, IN-PORT and DSCP: a number of the connection lies in a list of ranges
// ("80/443/8000-8080"; see common/utils/ranges.h for the syntax).

#include <memory>
#include <string>
#include <string_view>

#include "common/utils/ranges.h"
#include "rules/common/base.h"

namespace tessik::rules::common {

class Port final : public SyncRule {
 public:
  Port(std::string port, constant::RuleType ruleType, utils::IntRanges<uint16_t> portRanges,
       std::string adapter)
      : SyncRule(std::move(adapter)),
        port_(std::move(port)),
        ruleType_(ruleType),
        portRanges_(std::move(portRanges)) {}

  bool MatchMetadata(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string port_;  // as written
  constant::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};

// `ruleType` is SrcPort, DstPort or InPort. A list that does not parse fails with
// "payloadRule error, <range error>" (both recognisable); an empty list ("*" or blank) with
// "payloadRule error".
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter,
                                      constant::RuleType ruleType);

class DSCP final : public SyncRule {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : SyncRule(std::move(adapter)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}

  // An empty list ("*") matches every connection.
  bool MatchMetadata(const constant::Metadata& metadata) const override {
    return ranges_.Check(metadata.DSCP);
  }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
};

// "parse DSCP rule fail: %w" for a list that does not parse; "DSCP couldn't be negative or
// exceed 63" for a bound above 63.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter);

}  // namespace tessik::rules::common
