#pragma once
// The statistics wrapper around each rule of the top-level rule list: counts matches and
// misses with the time of the last of each, and can switch the rule off without rebuilding
// the list. A disabled rule never matches and counts nothing.
//
// Matched from many connection tasks and switched from the controller's task without a lock:
// every field is its own atomic, so a reader may briefly see a new count with the previous
// time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "constant/rule.h"

namespace tessik::rules::wrapper {

// A point in time as nanoseconds since the Unix epoch in one atomic; 0 until written.
class atomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void Store(TimePoint t);
  void StoreNanos(int64_t nanos) { nanos_.store(nanos, std::memory_order_relaxed); }
  TimePoint Load() const;
  int64_t LoadNanos() const { return nanos_.load(std::memory_order_relaxed); }

  // RFC 3339 in the local zone ("Z" for UTC), the fraction with up to nine digits and no
  // trailing zeros.
  std::string MarshalText() const;
  // Strict RFC 3339 only; the parse error otherwise, leaving the value unchanged.
  Status UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> nanos_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hitAt_.Load(); }
  uint64_t HitCount() const override { return hitCount_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata,
                                  constant::RuleMatchHelper& helper) override;
  constant::ImmediateMatch TryMatch(constant::Metadata& metadata,
                                    const constant::RuleMatchHelper& helper) override;
  std::chrono::system_clock::time_point MissAt() const override { return missAt_.Load(); }
  uint64_t MissCount() const override { return missCount_.load(std::memory_order_relaxed); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

  const atomicTime& HitTime() const { return hitAt_; }
  const atomicTime& MissTime() const { return missAt_; }

 private:
  void Count(bool matched);

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  atomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  atomicTime missAt_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace tessik::rules::wrapper
