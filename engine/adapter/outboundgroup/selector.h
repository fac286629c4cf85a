#pragma once
// `Selector` ("select"): every connection goes through the member the user picked; before a
// pick, or while the picked name is not in the list, through the first member. It never tests
// or switches by itself.

#include <mutex>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"

namespace tessik::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseParts parts, const GroupCommonOption& option);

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

 private:
  constant::ProxyPtr selectedProxy(bool touch) const;

  const bool disableUDP_;
  const std::string testUrl_;
  mutable std::mutex mu_;  // guards selected_ and the cached answer
  std::string selected_ = "COMPATIBLE";
  // The answer for one member list and one pick: a dial only compares two values until the
  // list is rebuilt or the pick changes.
  mutable ProxyListPtr cachedList_;
  mutable std::string cachedFor_;
  mutable constant::ProxyPtr cachedProxy_;
};

// Fails when a filter is no valid expression.
Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option,
                                              ProviderList providers);

// Base options of a group from its common options.
GroupBaseOption BaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                             ProviderList providers);

}  // namespace tessik::outboundgroup
