#pragma once
// `URLTestGroup` ("url-test"): connections go through the member with the lowest delay to the
// group's test URL, kept until another is faster by more than the tolerance. The choice is
// made at most once per 10 seconds and shared by every connection in between. A member fixed
// by name is used while it is alive.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"

namespace tessik::outboundgroup {

// How long one choice stands.
inline constexpr std::chrono::seconds kURLTestReuse{10};

class URLTestGroup;
using urlTestOption = std::function<void(URLTestGroup&)>;
urlTestOption urlTestWithTolerance(uint16_t tolerance);

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(GroupBaseParts parts, const GroupCommonOption& option);

  std::string Now() override;
  Task<Status> Set(std::string name) override;
  void ForceSet(std::string name) override;
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(
      context::ContextPtr ctx, constant::MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, constant::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  // Always against the group's own test URL.
  Task<Result<DelayMap>> URLTest(context::ContextPtr ctx, std::string url,
                                 utils::IntRanges<uint16_t> expected) override;
  Result<constant::JSONFields> MarshalFields() const override;

  // Forgets the standing choice, checks every provider, and forgets again.
  Task<void> groupHealthCheck();
  // The choice (computed, or the one standing for 10 s).
  constant::ProxyPtr fast(bool touch) const;

  uint16_t tolerance() const { return tolerance_; }
  void setTolerance(uint16_t tolerance) { tolerance_ = tolerance; }
  // Replaces the clock of the 10 s reuse (tests).
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }

 private:
  void reset() const;
  std::string selected() const;
  Action healthAction();

  const std::string testUrl_;
  const std::string expectedStatus_;
  const bool disableUDP_;
  uint16_t tolerance_ = 0;
  std::function<std::chrono::steady_clock::time_point()> now_ = &std::chrono::steady_clock::now;

  mutable std::mutex selectedMu_;  // guards selected_
  std::string selected_;
  // The single-flight cell: one computation at a time, its result reused for 10 s. The
  // computation never waits, so callers queue on the lock rather than on a task.
  mutable std::mutex fastMu_;  // guards fastNode_ and the standing result
  mutable constant::ProxyPtr fastNode_;
  mutable constant::ProxyPtr standing_;
  mutable std::chrono::steady_clock::time_point standingAt_{};
};

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option,
                                                 ProviderList providers,
                                                 const std::vector<urlTestOption>& options);

}  // namespace tessik::outboundgroup
