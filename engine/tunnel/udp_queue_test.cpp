#include "tunnel/udp_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessik::tunnel {
namespace {

// A packet known by its source port.
class NumberedPacket final : public constant::UDPPacket {
 public:
  explicit NumberedPacket(uint16_t n) : n_(n) {}
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::Addr LocalAddr() const override { return net::Addr::Udp(net::IpAddr::V4Loopback(), n_); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t>, const net::Addr&) override {
    co_return size_t{0};
  }

 private:
  uint16_t n_;
};

constant::PacketAdapterPtr Numbered(uint16_t n) {
  return constant::NewPacketAdapter(std::make_unique<NumberedPacket>(n),
                                    std::make_shared<constant::Metadata>());
}

uint16_t NumberOf(const constant::PacketAdapterPtr& p) {
  return p->LocalAddr().Port();
}

// A full queue refuses TryPush and leaves the packet with the caller; pushers that wait on it
// from several workers all get in once the taker empties it (none is forgotten when several
// wait at once), and the taker gets the packets in the order they were queued.
TEST(PacketQueue, WaitingPushersAllGetInAndTheTakerKeepsTheOrder) {
  constexpr uint16_t kPushers = 6;
  constexpr size_t kAll = 3 + kPushers;
  // Shared with the tasks, which may outlive a failed test.
  struct State {
    PacketQueue queue{3};
    std::atomic<int> pushed{0};
    std::mutex mu;
    std::vector<uint16_t> taken;
  };
  auto state = std::make_shared<State>();
  for (uint16_t n = 1; n <= 3; ++n) {
    auto p = Numbered(n);
    ASSERT_TRUE(state->queue.TryPush(p));
    EXPECT_EQ(p, nullptr);
  }
  auto refused = Numbered(99);
  EXPECT_FALSE(state->queue.TryPush(refused));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(NumberOf(refused), 99);

  for (uint16_t n = 10; n < 10 + kPushers; ++n) {
    auto push = [state, n]() -> Task<void> {
      co_await state->queue.Push(Numbered(n));
      ++state->pushed;
    };
    Spawn(Workers::Default().Next(), std::move(push));
  }
  auto take = [state]() -> Task<void> {
    std::vector<constant::PacketAdapterPtr> batch;
    for (;;) {
      co_await state->queue.TakeAll(batch);
      std::lock_guard lock(state->mu);
      for (auto& p : batch) state->taken.push_back(NumberOf(p));
      if (state->taken.size() >= kAll) co_return;
    }
  };
  Spawn(Workers::Default().Next(), std::move(take));

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto done = [&] {
    std::lock_guard lock(state->mu);
    return state->taken.size() >= kAll && state->pushed.load() == kPushers;
  };
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(state->mu);
  ASSERT_EQ(state->taken.size(), kAll);
  EXPECT_EQ(state->pushed.load(), kPushers);
  const auto& taken = state->taken;
  EXPECT_EQ(std::vector<uint16_t>(taken.begin(), taken.begin() + 3),
            (std::vector<uint16_t>{1, 2, 3}));
  std::vector<uint16_t> rest(taken.begin() + 3, taken.end());
  std::sort(rest.begin(), rest.end());
  for (uint16_t i = 0; i < kPushers; ++i) EXPECT_EQ(rest[i], 10 + i);
}

// A pusher that cannot wait gets past the packet count while the bytes allow: its burst is
// bounded by what the packets weigh, not by how many there are. Emptied, the queue takes a
// burst as large again; the pushers that may wait still find it full at its count.
TEST(PacketQueue, ABurstThatCannotWaitIsBoundByBytes) {
  constexpr size_t kBurst = 10 * PacketQueue::kPacketCost;
  PacketQueue queue(3, kBurst);
  for (int round = 0; round < 2; ++round) {
    for (uint16_t n = 1; n <= 10; ++n) {
      auto p = Numbered(n);
      ASSERT_TRUE(queue.TryPushBurst(p)) << n;
    }
    auto over = Numbered(11);
    EXPECT_FALSE(queue.TryPushBurst(over));
    EXPECT_NE(over, nullptr);
    auto counted = Numbered(12);
    EXPECT_FALSE(queue.TryPush(counted));
    std::vector<constant::PacketAdapterPtr> taken;
    BlockOn(Workers::Default().Next(), queue.TakeAll(taken));
    ASSERT_EQ(taken.size(), 10u);
    for (uint16_t n = 1; n <= 10; ++n) EXPECT_EQ(NumberOf(taken[n - 1]), n);
  }
}

}  // namespace
}  // namespace tessik::tunnel
