#include "tunnel/udp_queue.h"

#include <utility>

namespace tessik::tunnel {

using constant::PacketAdapterPtr;

namespace {

std::shared_ptr<sync::Latch> GateOf(std::shared_ptr<sync::Latch>& slot) {
  if (!slot) slot = std::make_shared<sync::Latch>(1);
  return slot;
}

size_t CostOf(const PacketAdapterPtr& packet) {
  return packet->Data().size() + PacketQueue::kPacketCost;
}

}  // namespace

bool PacketQueue::TryPush(PacketAdapterPtr& packet) {
  std::shared_ptr<sync::Latch> wake;
  if (!TryPush(packet, wake)) return false;
  if (wake) wake->CountDown();
  return true;
}

void PacketQueue::Add(PacketAdapterPtr& packet, std::shared_ptr<sync::Latch>& wake) {
  bytes_ += CostOf(packet);
  items_.push_back(std::move(packet));
  if (ready_) wake = std::move(ready_);
}

bool PacketQueue::TryPush(PacketAdapterPtr& packet, std::shared_ptr<sync::Latch>& wake) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  Add(packet, wake);
  return true;
}

bool PacketQueue::TryPushBurst(PacketAdapterPtr& packet) {
  std::shared_ptr<sync::Latch> wake;
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_ && bytes_ + CostOf(packet) > burstBytes_) return false;
    Add(packet, wake);
  }
  if (wake) wake->CountDown();
  return true;
}

Task<void> PacketQueue::Until(const std::function<Step()>& step) {
  for (;;) {
    Step s;
    {
      std::lock_guard lock(mu_);
      s = step();
    }
    if (!s.wait) {
      if (s.open) s.open->CountDown();
      co_return;
    }
    (void)co_await s.wait->Wait();
  }
}

Task<void> PacketQueue::Push(PacketAdapterPtr packet) {
  std::function<Step()> step = [this, &packet]() -> Step {
    if (items_.size() >= capacity_) return {GateOf(room_), nullptr};
    std::shared_ptr<sync::Latch> wake;
    Add(packet, wake);
    return {nullptr, std::move(wake)};
  };
  co_await Until(step);
}

Task<void> PacketQueue::TakeAll(std::vector<PacketAdapterPtr>& out) {
  out.clear();
  std::function<Step()> step = [this, &out]() -> Step {
    if (items_.empty()) return {GateOf(ready_), nullptr};
    // The emptied vector keeps its storage for the next packets: no allocation per take.
    out.swap(items_);
    bytes_ = 0;
    return {nullptr, std::move(room_)};
  };
  co_await Until(step);
}

}  // namespace tessik::tunnel
