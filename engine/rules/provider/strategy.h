#pragma once
// The bodies of rule sets, one per behaviour: a frozen succinct domain set (domain), a merged
// address range set (ipcidr), or a list of rules without target (classical). A body is filled
// by one task (Reset, Insert..., FinishInsert, or FromZqx) before anyone sees it, and is then
// only read; a provider replaces its body whole when new content loads.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/utils/byte_reader.h"
#include "component/cidr/ipcidr_set.h"
#include "constant/metadata.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "rules/common/base.h"

namespace tessik::rules::provider {

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual constant::provider::RuleBehavior Behavior() const = 0;
  // Entries accepted.
  virtual int64_t Count() const = 0;
  // Freezes the body after the last Insert.
  virtual void FinishInsert() = 0;
  // Adds one entry; a bad entry is logged as a warning and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual Task<bool> Match(constant::Metadata& metadata,
                           constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// A body that can also be loaded from the section of a compressed rule set.
class ZqxRuleStrategy : public RuleStrategy {
 public:
  virtual Status FromZqx(utils::ByteReader& reader, int64_t count) = 0;
};

// The matcher of an ipcidr body, as the TUN listener asks for it.
class IpCidrSource {
 public:
  virtual ~IpCidrSource() = default;
  // The merged ranges.
  virtual std::vector<cidr::IpRange> ToIpCidr() const = 0;
};

// A fresh, empty body of the behaviour; nullptr for a behaviour outside 0 to 2.
RuleStrategyPtr NewStrategy(constant::provider::RuleBehavior behavior, common::ParseRuleFunc parse);

}  // namespace tessik::rules::provider
