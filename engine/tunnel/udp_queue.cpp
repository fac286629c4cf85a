#include "tunnel/udp_queue.h"

#include <utility>

namespace tessik::tunnel {

using constant::PacketAdapterPtr;

bool PacketQueue::TryPush(PacketAdapterPtr& packet) {
  std::shared_ptr<sync::Latch> wake;
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(packet));
    wake = std::move(ready_);
  }
  if (wake) wake->CountDown();
  return true;
}

Task<void> PacketQueue::Push(PacketAdapterPtr packet) {
  for (;;) {
    std::shared_ptr<sync::Latch> gate;
    std::shared_ptr<sync::Latch> wake;
    {
      std::lock_guard lock(mu_);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(packet));
        wake = std::move(ready_);
      } else {
        if (!room_) room_ = std::make_shared<sync::Latch>(1);
        gate = room_;
      }
    }
    if (!gate) {
      if (wake) wake->CountDown();
      co_return;
    }
    (void)co_await gate->Wait();
  }
}

Task<void> PacketQueue::TakeAll(std::vector<PacketAdapterPtr>& out) {
  out.clear();
  for (;;) {
    std::shared_ptr<sync::Latch> gate;
    std::shared_ptr<sync::Latch> wake;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        // The emptied vector keeps its storage for the next packets: no allocation per take.
        out.swap(items_);
        wake = std::move(room_);
      } else {
        if (!ready_) ready_ = std::make_shared<sync::Latch>(1);
        gate = ready_;
      }
    }
    if (!gate) {
      if (wake) wake->CountDown();
      co_return;
    }
    (void)co_await gate->Wait();
  }
}

}  // namespace tessik::tunnel
