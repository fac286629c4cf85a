#pragma once
// What every rule kind of the engine shares: the `Base` record (no rule-set references), the
// rule decided from the metadata alone (`SyncRule`), the splitting of a rule line, the
// sub-rule table that SUB-RULE rules read, and the parse function the logic rules and
// classical rule sets are handed.
//
// Rules are immutable once built and matched from many connection tasks at once; a match
// writes only into the metadata of the connection being matched.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace tessik::rules::common {

class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// A rule whose verdict needs no look-up: answered at once from the metadata.
class SyncRule : public Base {
 public:
  explicit SyncRule(std::string adapter) : adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override {
    (void)helper;
    return constant::ImmediateMatch::Of(MatchMetadata(metadata), adapter_);
  }
  virtual bool MatchMetadata(const constant::Metadata& metadata) const = 0;

 protected:
  std::string adapter_;
};

// Whether an address rule must await the tunnel's resolution before it reads DstIP: a
// destination rule without no-resolve, when resolution is offered and there is a name but no
// address yet. In every other case the tunnel's resolution would do nothing, so the rule
// answers at once.
inline bool MustResolve(const constant::Metadata& metadata, const constant::RuleMatchHelper& helper,
                        bool noResolveIP, bool isSourceIP) {
  return !noResolveIP && !isSourceIP && helper.ResolveIP && !metadata.DstIP.IsValid() &&
         !metadata.Host.empty();
}

// "payloadRule error": the base of the payload errors of the address and port kinds.
const Error& ErrPayloadRule();

struct RulePayload {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Cuts a rule line ("TYPE,payload,target,params...") into its pieces; never fails. Blanks
// (spaces only) around each comma-separated piece are removed. Logic and regex kinds take every
// piece but the target (the last one, when `needTarget`) as their payload and no parameters;
// MATCH takes its second piece as target.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

// The named sub-rule lists. Owned by whoever installs the rules (the tunnel); SUB-RULE rules
// refer to it weakly, because the lists may hold SUB-RULE rules that refer back to the table.
using SubRules = std::unordered_map<std::string, std::vector<constant::RulePtr>>;
using SubRulesPtr = std::shared_ptr<SubRules>;

// The rule parse function (the rule parser itself), handed to the logic rules and classical
// rule sets so that they can parse the rules nested in them.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    std::string_view type, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

}  // namespace tessik::rules::common
