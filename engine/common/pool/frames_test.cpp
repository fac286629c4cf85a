#include "common/pool/frames.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/direct_op.h"
#include "common/runtime.h"

namespace tessik {
namespace {
struct Pooled;
}  // namespace

// Before any coroutine of the class is defined.
template <>
inline constexpr bool pool::kPooledFrames<Pooled> = true;

namespace {

// A class whose coroutines take pooled frames.
struct Pooled {
  int base = 0;
  Task<int> Add(int x) { co_return base + x; }
  Task<int> Throw() {
    throw std::runtime_error("thrown in a pooled frame");
    co_return 0;
  }
  // A timer wait with its operation in the pool too.
  Task<bool> Wait(asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(0));
    auto [ec] = co_await PooledDirect{[&](auto&& token) {
      return timer.async_wait(std::forward<decltype(token)>(token));
    }};
    co_return !ec;
  }
};

TEST(FramePool, BlocksGoByMallocSteps) {
  struct Case {
    size_t size, block;
  };
  for (auto c : {Case{1, 8}, Case{8, 8}, Case{9, 24}, Case{24, 24}, Case{25, 40}, Case{200, 200},
                 Case{201, 216}, Case{2040, 2040}, Case{2041, 2041}, Case{5000, 5000}}) {
    EXPECT_EQ(pool::FrameBlockSize(c.size), c.block) << c.size;
  }
}

TEST(FramePool, AFreedBlockServesItsOwnClassOnItsThreadWithinTheBound) {
  // Run on a thread of its own, so that no earlier test's kept blocks are in its cache.
  std::thread([] {
    void* a = pool::AllocateFrame(100);
    std::memset(a, 0xab, pool::FrameBlockSize(100));
    pool::FreeFrame(a, 100);
    void* other = pool::AllocateFrame(300);  // another class: a block of its own
    EXPECT_NE(other, a);
    void* again = pool::AllocateFrame(97);  // the same class as 100
    EXPECT_EQ(again, a);
    pool::FreeFrame(again, 97);
    pool::FreeFrame(other, 300);
    // A thread keeps no more than its bound: past it, freed blocks are malloc's again.
    const size_t block = pool::FrameBlockSize(1000);
    const size_t count = pool::kMaxKeptFrameBytes / block + 8;
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) blocks.push_back(pool::AllocateFrame(1000));
    for (void* p : blocks) pool::FreeFrame(p, 1000);
    const uint64_t fresh = pool::FreshFrames();
    blocks.clear();
    for (size_t i = 0; i < count; ++i) blocks.push_back(pool::AllocateFrame(1000));
    const uint64_t refilled = pool::FreshFrames() - fresh;
    // The cache held the blocks of 100 and 300 bytes too.
    EXPECT_GE(refilled, count - pool::kMaxKeptFrameBytes / block);
    EXPECT_LE(refilled, count - (pool::kMaxKeptFrameBytes - 400) / block);
    for (void* p : blocks) pool::FreeFrame(p, 1000);
    // Blocks above the largest class are never kept.
    void* big = pool::AllocateFrame(pool::kMaxFrameSize + 1);
    pool::FreeFrame(big, pool::kMaxFrameSize + 1);
  }).join();  // the thread's kept blocks go back as it ends (the leak checker would tell)
}

TEST(FramePool, PooledCoroutinesRunAndReuseTheirFramesAndWaits) {
  asio::io_context io;
  Pooled pooled{40};
  asio::steady_timer timer(io);
  int sum = 0;
  std::string thrown;
  uint64_t freshInLoop = ~uint64_t{0};
  auto run = [&]() -> Task<void> {
    for (int round = 0; round < 2; ++round) {
      const uint64_t before = pool::FreshFrames();
      for (int i = 0; i < 100; ++i) {
        sum += co_await pooled.Add(2);
        EXPECT_TRUE(co_await pooled.Wait(timer));
        try {
          (void)co_await pooled.Throw();
        } catch (const std::runtime_error& e) {
          thrown = e.what();
        }
      }
      // The first round fills the cache; the second takes nothing new from malloc.
      if (round == 1) freshInLoop = pool::FreshFrames() - before;
    }
  };
  Spawn(io.get_executor(), run);
  io.run();
  EXPECT_EQ(sum, 200 * 42);
  EXPECT_EQ(thrown, "thrown in a pooled frame");
  EXPECT_EQ(freshInLoop, 0u);
}

}  // namespace
}  // namespace tessik
