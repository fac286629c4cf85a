#pragma once
// `Reject`: answers a connection without contacting anything. REJECT hands out a connection
// that ends at once, REJECT-DROP one that holds the client for a minute before it ends, and
// both a packet connection that swallows every datagram. The same record serves as PASS, the
// target the rule matcher skips, and as proxies of "type" "reject".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace tessik::outbound {

struct RejectOption {
  BasicOption Basic{};
  std::string Name{};

  static constexpr auto Fields() {
    using S = RejectOption;
    return structure::Fields(structure::Embed<&S::Basic>("BasicOption"),
                             structure::Field<&S::Name>("name"));
  }
};

class Reject final : public Base {
 public:
  Reject(const BaseParams& params, bool drop);
  Reject(const BaseParams& params, utils::UUID id, bool drop);

  // Never fails.
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  // Never fails; an unset DstIP becomes 0.0.0.0.
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // An unset DstIP becomes 0.0.0.0; no lookup is made.
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;

 private:
  bool drop_;
};

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();

// How long a REJECT-DROP connection holds its reader.
inline constexpr auto kRejectDropHold = std::chrono::seconds(60);

// The wait of REJECT-DROP connections; tests install one they release by hand. It must end
// with the cancellation error when cancelled (the connection is closed meanwhile). Empty
// restores the steady-clock sleep. Thread-safe.
using DropSleeper = std::function<Task<Status>(std::chrono::steady_clock::duration)>;
void SetDropSleeper(DropSleeper sleeper);

}  // namespace tessik::outbound
