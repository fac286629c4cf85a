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
  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}

  // Queues `packet` (moved from) unless `capacity` packets wait already; then false, and
  // `packet` is left as it was.
  bool TryPush(constant::PacketAdapterPtr& packet);
  // As TryPush, but a waiting taker is not woken here: its latch goes to `wake`, which the
  // caller counts down soon (a reader then wakes a worker once per burst, not per packet).
  bool TryPush(constant::PacketAdapterPtr& packet, std::shared_ptr<sync::Latch>& wake);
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

  const size_t capacity_;
  std::mutex mu_;  // guards everything below
  std::vector<constant::PacketAdapterPtr> items_;
  // Opened (counted down) for everyone who waits on it at the next change they wait for: room
  // after a take, a packet after a push. Made by the first waiter, dropped when opened.
  std::shared_ptr<sync::Latch> room_;
  std::shared_ptr<sync::Latch> ready_;
};

}  // namespace tessik::tunnel
