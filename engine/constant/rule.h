#pragma once
// Routing rules as the tunnel matches them, with the record each match gets, the statistics
// wrapper around every configured rule, and the matchers DNS and rules use to test one name
// or address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.h"
#include "common/runtime.h"
#include "constant/metadata.h"
#include "constant/rule_type.h"

namespace tessik::constant {

// Lazy completion of the metadata under test, supplied by the tunnel (both always set). A rule
// awaits one only when it needs what it fills; each does its work at most once per connection.
struct RuleMatchHelper {
  // Fills DstIP by a DNS lookup of Host.
  std::function<Task<void>()> ResolveIP;
  // Fills Uid, Process and ProcessPath from the owner of the local socket.
  std::function<Task<void>()> FindProcess;
  // Rule sets entered on the way to this match, and those entered from inside a rule set so
  // far for this connection: rule sets may name one another through their logic rules, so both
  // the descent and its breadth are bounded.
  int ruleSetDepth = 0;
  int nestedRuleSets = 0;
};

struct RuleMatch {
  bool matched = false;
  // The policy to use: the rule's own Adapter, or what a sub-rule set chose.
  std::string adapter;
};

// The answer of Rule::TryMatch: no match, a match, or "must await Match". A match carries the
// target's text, owned by the rule (or by the sub-rule list that decided) and valid while the
// rules are installed; small enough to return in registers.
class ImmediateMatch {
 public:
  static ImmediateMatch Wait() { return ImmediateMatch(State::kWait, nullptr); }
  static ImmediateMatch Miss() { return ImmediateMatch(State::kMiss, nullptr); }
  static ImmediateMatch Hit(const std::string& adapter) {
    return ImmediateMatch(State::kHit, &adapter);
  }
  static ImmediateMatch Of(bool matched, const std::string& adapter) {
    return matched ? Hit(adapter) : Miss();
  }

  bool Waits() const { return state_ == State::kWait; }
  bool Matched() const { return state_ == State::kHit; }
  const std::string& Adapter() const;
  RuleMatch ToRuleMatch() const { return Matched() ? RuleMatch{true, *adapter_} : RuleMatch{}; }

 private:
  enum class State : uint8_t { kWait, kMiss, kHit };
  ImmediateMatch(State state, const std::string* adapter) : state_(state), adapter_(adapter) {}
  State state_;
  const std::string* adapter_;
};

inline const std::string& ImmediateMatch::Adapter() const {
  static const std::string kNone;
  return adapter_ != nullptr ? *adapter_ : kNone;
}

class Rule {
 public:
  virtual ~Rule() = default;
  // The name of the policy matching connections go to.
  virtual std::string Adapter() const = 0;
  // Whether the connection matches. The metadata may be completed through the helper.
  virtual Task<RuleMatch> Match(Metadata& metadata, RuleMatchHelper& helper) = 0;
  // The same verdict at once, when it needs no look-up that would wait for this metadata;
  // `Wait()` otherwise, and the caller awaits Match (which then does the whole work). Walks of
  // long rule lists try this first: most rules never wait, and a coroutine call per rule
  // would dominate the walk.
  virtual ImmediateMatch TryMatch(Metadata& metadata, const RuleMatchHelper& helper) {
    (void)metadata;
    (void)helper;
    return ImmediateMatch::Wait();
  }
  // The rule's argument as written in the configuration.
  virtual std::string Payload() const = 0;
  // The rule providers the rule refers to (empty for most kinds).
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule backed by a data set (geo data, rule sets).
class RuleGroup : public Rule {
 public:
  // The number of entries behind the rule; 0 when the set cannot be loaded.
  virtual int64_t GetRecodeSize() const = 0;
};

// A configured rule with hit statistics and a switch. A disabled rule never matches.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const net::IpAddr& ip) const = 0;
};

}  // namespace tessik::constant
