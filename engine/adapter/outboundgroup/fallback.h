#pragma once
// `Fallback` ("fallback"): connections go through the first member, in list order, that is
// alive for the group's test URL. A member fixed by name is used while it is alive; the first
// choice that finds it dead drops the fix for good.

#include <mutex>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"

namespace tessik::outboundgroup {

// How long Set waits for the test of a dead member.
inline constexpr std::chrono::seconds kFallbackSetTestTimeout{5};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(GroupBaseParts parts, const GroupCommonOption& option,
           utils::IntRanges<uint16_t> expected);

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
  Result<constant::JSONFields> MarshalFields() const override;

  constant::ProxyPtr findAliveProxy(bool touch) const;

 private:
  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  const utils::IntRanges<uint16_t> expected_;
  mutable std::mutex mu_;  // guards selected_ and the cached position
  mutable std::string selected_;
  // Where the fixed member stands in one member list (npos: not in it), so that a dial does
  // not compare every name until the list is rebuilt or the fix changes.
  mutable ProxyListPtr cachedList_;
  mutable std::string cachedFor_;
  mutable size_t cachedIndex_ = 0;
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              ProviderList providers);

}  // namespace tessik::outboundgroup
