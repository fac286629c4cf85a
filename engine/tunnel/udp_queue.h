#pragma once
// The queue between the UDP listeners' read loops and one UDP worker. The worker takes
// everything queued at once, so under load a packet costs no wake-up of either side: the worker
// is woken only when a packet lands in an empty queue it waits on, and the read loops that wait
// for room only when the worker has just emptied a full one. Thread-safe; one taker at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime.h"
#include "common/sync/latch.h"
#include "constant/adapters.h"

namespace tessik::tunnel {

class PacketQueue {
 public:
  // What a queued packet counts for besides its payload (its adapter, metadata and buffer).
  static constexpr size_t kPacketCost = 256;

  // `capacity` packets for the pushers that may wait; `burstBytes` for those that cannot.
  explicit PacketQueue(size_t capacity, size_t burstBytes = 0)
      : capacity_(capacity), burstBytes_(burstBytes) {}

  // Queues `packet` (moved from) unless `capacity` packets wait already; then false, and
  // `packet` is left as it was.
  bool TryPush(constant::PacketAdapterPtr& packet);
  // As TryPush, but a waiting taker is not woken here: its latch goes to `wake`, which the
  // caller counts down soon (a reader then wakes a worker once per burst, not per packet).
  bool TryPush(constant::PacketAdapterPtr& packet, std::shared_ptr<sync::Latch>& wake);
  // For a pusher that cannot wait and would otherwise lose a burst that came in one read: queues
  // `packet` also beyond `capacity` packets while what waits, this one included, counts at
  // most `burstBytes` (payloads and `kPacketCost` each), as a socket's receive buffer would
  // take it; else false, and `packet` is left as it was.
  bool TryPushBurst(constant::PacketAdapterPtr& packet);
  // Queues `packet`, waiting while the queue is full. Several pushers may wait at once; each
  // retries once the worker has taken the queue, in no set order among them.
  Task<void> Push(constant::PacketAdapterPtr packet);
  // Replaces `out` with every queued packet, in the order queued, waiting while there is none.
  Task<void> TakeAll(std::vector<constant::PacketAdapterPtr>& out);

 private:
  // Under the lock, one attempt either does its work (naming the latch it opens for the other
  // side, if any) or names the latch to wait on before the next attempt.
  struct Step {
    std::shared_ptr<sync::Latch> wait;
    std::shared_ptr<sync::Latch> open;
  };
  Task<void> Until(const std::function<Step()>& step);

  // Queues `packet` and takes the taker's latch for `wake` (under the lock).
  void Add(constant::PacketAdapterPtr& packet, std::shared_ptr<sync::Latch>& wake);

  const size_t capacity_;
  const size_t burstBytes_;
  std::mutex mu_;  // guards everything below
  std::vector<constant::PacketAdapterPtr> items_;
  size_t bytes_ = 0;  // what `items_` counts for, as TryPushBurst weighs it
  // Opened (counted down) for everyone who waits on it at the next change they wait for: room
  // after a take, a packet after a push. Made by the first waiter, dropped when opened.
  std::shared_ptr<sync::Latch> room_;
  std::shared_ptr<sync::Latch> ready_;
};

}  // namespace tessik::tunnel
