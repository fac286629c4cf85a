#pragma once
// `Dns`: the outbound of proxies of "type" "dns". Nothing leaves the process: streams and
// datagrams routed here are answered by the engine's own DNS service, so a rule can hijack
// the queries of local applications. Streams carry length-prefixed messages, packet flows one
// message per datagram.

#include <atomic>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace tessik::outbound {

struct DnsOption {
  BasicOption Basic{};
  std::string Name{};

  static constexpr auto Fields() {
    using S = DnsOption;
    return structure::Fields(structure::Embed<&S::Basic>("BasicOption"),
                             structure::Field<&S::Name>("name"));
  }
};

class Dns final : public Base {
 public:
  explicit Dns(const BaseParams& params);

  // Never fails: an in-memory stream served by the DNS relay.
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  // Never fails; an unset DstIP becomes 127.0.0.2.
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // An unset DstIP becomes 127.0.0.2; no lookup is made.
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;

  // Datagram queries of all this adapter's packet flows still being answered.
  int QueriesInFlight() const { return inFlight_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

// "dialer-proxy" is accepted and has no effect: the adapter never dials.
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

// Largest query datagram that is answered (and the size its answer is cut to).
inline constexpr size_t kDnsPacketSize = 2048;

// Datagram queries answered at once per adapter; past it a query is dropped, as a full socket
// buffer would drop it, so a flood cannot grow tasks without bound.
inline constexpr int kDnsQueriesInFlight = 256;

}  // namespace tessik::outbound
