#pragma once
// UDP dispatch: packets handed to `HandleUDPPacket` are spread over a fixed set of worker
// queues by their source, so one source's packets stay in order. Its callers cannot wait, so a
// queue takes a burst from them up to `kUDPWorkerQueueBytes` and drops the packet beyond;
// `HandOffUDPPacket` waits for room instead once `kUDPWorkerQueueSize` packets wait, holding
// its caller's read loop back. Each
// source is one flow with a NAT entry: the first packet chooses the policy (rules skip targets
// without UDP), dials a packet connection and starts the flow's reply loop; later packets queue
// to the flow's sender.
// Replies go back through the client's newest packet and appear to come from the address the
// client sent to. A flow ends 60 s after its last packet in either direction.
// Thread-safe throughout.

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/error.h"
#include "common/runtime.h"
#include "constant/adapters.h"

namespace tessik::tunnel {

namespace nat {
class Table;
}

// The clock on which flows measure their idle time. Tests install one they move by hand.
class FlowClock {
 public:
  virtual ~FlowClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Completes once Now() has reached `when`; fails with the cancellation error when the wait
  // is cancelled.
  virtual Task<Status> SleepUntil(std::chrono::steady_clock::time_point when) = 0;
};

// Flows made from now on use `clock`; null restores the steady clock.
void SetFlowClock(std::shared_ptr<FlowClock> clock);

inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(60);
inline constexpr size_t kUDPWorkerQueueSize = 64;
inline constexpr size_t kUDPWorkerQueueBytes = 1 << 20;
inline constexpr size_t kPacketSenderQueueSize = 128;

// max(4, processors).
size_t UDPWorkerCount();

// The process's one NAT table.
nat::Table& FlowTable();

// A flow's sender: queues the flow's packets, resolves and remembers each destination, and
// writes the packets out. Exposed for tests.
constant::PacketSenderPtr NewPacketSender();

}  // namespace tessik::tunnel
