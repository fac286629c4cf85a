#pragma once
// `GroupBase`: what the four group kinds share. The member list drawn from the providers
// (filtered by name and type, cached until a provider's version moves), the failure counter
// that starts a health check when dials through the group keep failing, and the delay test of
// all members.
//
// Thread-safe: dials of many workers read the member list and report failures at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/group.h"
#include "common/regex/regex.h"
#include "common/sync/mutex.h"

namespace tessik::outboundgroup {

using ProxyList = std::vector<constant::ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;
using ProviderList = std::vector<constant::provider::ProxyProviderPtr>;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;     // ms; 0: 5000
  int64_t MaxFailedTimes = 0;  // 0: 5
  ProviderList Providers;
};

// Splits a filter text at grave accents and compiles every piece, empty pieces included (an
// empty piece matches every name); an empty text gives no expression.
Result<std::vector<std::shared_ptr<const regex::Regex>>> CompileFilter(std::string_view filter);

// The option with its filters compiled, ready for a group kind's constructor.
struct GroupBaseParts {
  GroupBaseOption option;
  std::vector<std::shared_ptr<const regex::Regex>> filterRegs;
  std::vector<std::shared_ptr<const regex::Regex>> excludeFilterRegs;
};
// Fails when a filter piece is no valid expression.
Result<GroupBaseParts> NewGroupBase(GroupBaseOption option);

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  explicit GroupBase(GroupBaseParts parts);

  // The member list, shared until a provider's version moves. Never empty: COMPATIBLE stands
  // in for a list the filters emptied (and is not cached).
  ProxyListPtr GetProxies(bool touch) const;

  std::vector<constant::ProxyPtr> Proxies() override { return *GetProxies(false); }
  void Touch() override { touchProviders(); }
  // The choice, the members and their states move while the group lives.
  bool FieldsAreFixed() const override { return false; }
  void touchProviders() const;
  Task<Result<DelayMap>> URLTest(context::ContextPtr ctx, std::string url,
                                 utils::IntRanges<uint16_t> expected) override;
  ProviderList Providers() const override { return providers_; }
  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }

  // A dial through `memberType` failed: counted in the background (see CountFailure).
  using Action = std::function<Task<void>()>;
  void onDialFailed(constant::AdapterType memberType, const Error& err, Action action);
  // A deferred handshake succeeded: the count starts again unless a check runs.
  void onDialSuccess();
  // The failure-triggered health check of every provider; one at a time.
  Task<void> healthCheck();

  // The counting step of onDialFailed, awaited in place (tests drive it directly).
  Task<void> CountFailure(Error err, Action action);
  // Replaces the clock of the failure window (tests).
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  int64_t FailedTimes() const { return failedTimes_.load(); }

  // Wraps a dialled connection: appends the group to its chain and, with an action, reports
  // the outcome of a handshake that waits for the first write to the counter.
  std::unique_ptr<constant::Conn> WrapConn(std::unique_ptr<constant::Conn> conn,
                                           constant::AdapterType memberType, Action action);

  // Dials through `member` and wraps the result (WrapConn). With an action, a failure is
  // counted (onDialFailed); the error is returned unchanged either way.
  Task<Result<std::unique_ptr<constant::Conn>>> DialThrough(constant::ProxyPtr member,
                                                            context::ContextPtr ctx,
                                                            constant::MetadataPtr metadata,
                                                            Action action);
  // The same for packet connections (the group joins the chain; no first-write wrapping).
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenThrough(constant::ProxyPtr member,
                                                                    context::ContextPtr ctx,
                                                                    constant::MetadataPtr metadata,
                                                                    Action action);

  // JSON members every kind writes: "all", "hidden", "icon".
  void BaseFields(constant::JSONFields& fields) const;

 private:
  std::shared_ptr<GroupBase> self();

  const bool hidden_;
  const std::string icon_;
  std::vector<std::shared_ptr<const regex::Regex>> filterRegs_;
  std::vector<std::shared_ptr<const regex::Regex>> excludeFilterRegs_;
  std::optional<std::vector<std::string>> excludeTypeArray_;
  const ProviderList providers_;

  sync::Mutex failedTestMux_;  // orders the counting tasks; held across the health check
  std::atomic<int64_t> failedTimes_{0};
  std::chrono::steady_clock::time_point failedTime_{};  // guarded by failedTestMux_
  std::atomic<bool> failedTesting_{false};
  const std::chrono::milliseconds testTimeout_;
  const int64_t maxFailedTimes_;
  std::function<std::chrono::steady_clock::time_point()> now_ = &std::chrono::steady_clock::now;

  mutable std::mutex getProxiesMutex_;  // guards providerVersions_ and providerProxies_
  mutable std::vector<uint32_t> providerVersions_;
  mutable ProxyListPtr providerProxies_;
};

// The COMPATIBLE proxy of the tunnel's table (a process-wide one before any table is set).
constant::ProxyPtr CompatibleProxy();

}  // namespace tessik::outboundgroup
