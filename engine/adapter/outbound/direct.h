#pragma once
// `Direct`: connects straight to the destination from this machine. Three forms: the built-in
// DIRECT, the built-in COMPATIBLE (stands in for an empty group) and proxies of "type"
// "direct" with their own interface, routing mark or IP-version settings. Every form refuses
// connections that loop back into the engine itself.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace tessik::outbound {

struct DirectOption {
  BasicOption Basic{};
  std::string Name{};

  static constexpr auto Fields() {
    using S = DirectOption;
    return structure::Fields(structure::Embed<&S::Basic>("BasicOption"),
                             structure::Field<&S::Name>("name"));
  }
};

class Direct final : public Base {
 public:
  Direct(const BaseParams& params, loopback::DetectorPtr detector);

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // Resolves a flow's host through the direct resolver: when DstIP is unset, and also when an
  // IP is set but DNS is on (the direct resolver then differs from the default one).
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;
  // A direct connection reaches destinations by address.
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  loopback::DetectorPtr loopBack_;
  // The adapter's dial settings, applied once: a dial only adds the current resolver.
  dialer::option dialOption_;
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace tessik::outbound
