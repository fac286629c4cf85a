#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "common/sync/channel.h"
#include "common/sync/latch.h"
#include "common/sync/mutex.h"
#include "common/sync/semaphore.h"
#include "context/context.h"
#include "testing/barrier.h"
#include "testing/coro_assert.h"

namespace tessik::sync {
namespace {

using namespace std::chrono_literals;
using context::Clock;

class SyncTest : public ::testing::Test {
 protected:
  // Two workers, so waiters and wakers sit on different threads.
  Workers workers_{2};
  asio::any_io_executor First() { return asio::any_io_executor(workers_.At(0).get_executor()); }
  asio::any_io_executor Second() { return asio::any_io_executor(workers_.At(1).get_executor()); }
};

// Ends a wait after `timeout` through the context machinery, as engine code does.
template <typename T>
Task<Result<T>> Bounded(Clock::duration timeout, Task<Result<T>> op) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  co_return co_await context::RunWithContext(ctx, std::move(op));
}

TEST_F(SyncTest, UnbufferedSendCompletesOnlyWhenReceived) {
  Channel<std::string> channel;
  std::atomic<bool> sent{false};
  Latch done(1);
  Spawn(First(), [&]() -> Task<void> {
    auto status = co_await channel.Send("ping");
    EXPECT_TRUE(status.has_value());
    sent = true;
    done.CountDown();
  });
  // Nobody receives: the send must still be waiting, and nothing is buffered.
  testing::Barrier(First());
  EXPECT_FALSE(sent);
  EXPECT_EQ(channel.Size(), 0u);
  EXPECT_FALSE(channel.TrySend(std::string("other")));

  auto value = BlockOn(Second(), channel.Receive());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "ping");
  BlockOn(Second(), done.Wait());
  EXPECT_TRUE(sent);
}

TEST_F(SyncTest, UnbufferedReceiverWaitsForSender) {
  Channel<int> channel;
  std::optional<int> got;
  Latch done(1);
  Spawn(First(), [&]() -> Task<void> {
    got = co_await channel.Receive();
    done.CountDown();
  });
  testing::Barrier(First());
  EXPECT_FALSE(done.TryWait());
  EXPECT_TRUE(channel.TrySend(5));  // a receiver waits: hand-over without waiting
  BlockOn(Second(), done.Wait());
  EXPECT_EQ(got, 5);
}

TEST_F(SyncTest, BufferedChannelOrderAndClose) {
  Channel<int> channel(2);
  EXPECT_EQ(channel.Capacity(), 2u);
  EXPECT_TRUE(channel.TrySend(1));
  EXPECT_TRUE(channel.TrySend(2));
  int kept = 3;
  EXPECT_FALSE(channel.TrySend(std::move(kept)));
  EXPECT_EQ(channel.Size(), 2u);

  // A blocked sender moves into the buffer once a slot frees.
  Latch sent(1);
  Spawn(First(), [&]() -> Task<void> {
    EXPECT_TRUE((co_await channel.Send(3)).has_value());
    sent.CountDown();
  });
  testing::Barrier(First());
  EXPECT_FALSE(sent.TryWait());
  EXPECT_EQ(channel.TryReceive(), 1);
  BlockOn(Second(), sent.Wait());

  channel.Close();
  channel.Close();
  EXPECT_TRUE(channel.IsClosed());
  auto failed = BlockOn(Second(), channel.Send(4));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Same(ErrClosedChannel()));
  EXPECT_EQ(failed.error().Text(), "send on closed channel");
  // Buffered values survive the close, then the channel reports its end.
  EXPECT_EQ(BlockOn(Second(), channel.Receive()), 2);
  EXPECT_EQ(BlockOn(Second(), channel.Receive()), 3);
  EXPECT_EQ(BlockOn(Second(), channel.Receive()), std::nullopt);
  EXPECT_EQ(channel.TryReceive(), std::nullopt);
}

TEST_F(SyncTest, CloseWakesWaitingSendersAndReceivers) {
  Channel<int> unbuffered;
  Channel<int> empty(1);
  Latch done(2);
  std::optional<Status> sendStatus;
  std::optional<int> received = -1;
  Spawn(First(), [&]() -> Task<void> {
    sendStatus = co_await unbuffered.Send(1);
    done.CountDown();
  });
  Spawn(Second(), [&]() -> Task<void> {
    received = co_await empty.Receive();
    done.CountDown();
  });
  // Both have parked: the close is what ends their waits.
  testing::Barrier(First());
  testing::Barrier(Second());
  EXPECT_EQ(done.Count(), 2u);
  unbuffered.Close();
  empty.Close();
  BlockOn(First(), done.Wait());
  ASSERT_TRUE(sendStatus);
  EXPECT_TRUE(sendStatus->error().Same(ErrClosedChannel()));
  EXPECT_EQ(received, std::nullopt);
}

TEST_F(SyncTest, CancelledWaitsLeaveNothingBehind) {
  Channel<int> channel;
  BlockOn(First(), [&]() -> Task<void> {
    // A cancelled receive is unlinked: a later TrySend finds no receiver.
    auto receive = [&]() -> Task<Result<std::optional<int>>> {
      co_return co_await channel.Receive();
    };
    auto start = Clock::now();
    auto r = co_await Bounded(30ms, receive());
    // Ended by its deadline, not before it; the loose upper bound only catches a deadline
    // that is not acted on until something else happens.
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_LT(Clock::now() - start, 10s);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Same(context::ErrDeadlineExceeded()));
    EXPECT_FALSE(channel.TrySend(1));

    // A cancelled send does not deliver its value later.
    auto s = co_await Bounded(30ms, channel.Send(2));
    CO_ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Same(context::ErrDeadlineExceeded()));
    EXPECT_EQ(channel.TryReceive(), std::nullopt);

    // A cancelled acquire takes no permit.
    Semaphore semaphore(0);
    auto a = co_await Bounded(20ms, semaphore.Acquire());
    EXPECT_FALSE(a.has_value());
    semaphore.Release();
    EXPECT_EQ(semaphore.Available(), 1u);

    // A cancelled lock does not own the mutex later.
    Mutex mutex;
    auto held = mutex.TryLock();
    CO_ASSERT_TRUE(held);
    auto lock = [&]() -> Task<Result<int>> {
      auto guard = co_await mutex.Lock();
      if (!guard) co_return Fail(guard.error());
      co_return 1;
    };
    auto l = co_await Bounded(20ms, lock());
    EXPECT_FALSE(l.has_value());
    held->Unlock();
    EXPECT_FALSE(mutex.IsLocked());
  }());
}

TEST_F(SyncTest, SemaphoreServesWaitersInOrder) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.TryAcquire());
  EXPECT_FALSE(semaphore.TryAcquire());
  std::vector<int> order;
  std::mutex orderMu;
  Latch done(3);
  // Every waiter runs on First() and parks in the same run that counts it, so a task on First()
  // that sees all three counted knows all three are parked, in the order they were spawned.
  int asking = 0;
  for (int i = 0; i < 3; ++i) {
    Spawn(First(), [&, i]() -> Task<void> {
      ++asking;
      EXPECT_TRUE((co_await semaphore.Acquire()).has_value());
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
      }
      done.CountDown();
    });
  }
  auto askingNow = [&]() -> Task<int> { co_return asking; };
  while (BlockOn(First(), askingNow()) < 3) {
  }
  EXPECT_EQ(done.Count(), 3u);
  semaphore.Release(3);
  BlockOn(Second(), done.Wait());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.Available(), 0u);
}

TEST_F(SyncTest, MutexHeldAcrossSuspensionExcludesOthers) {
  Mutex mutex;
  int inside = 0, maxInside = 0, total = 0;
  Latch done(8);
  for (int i = 0; i < 8; ++i) {
    Spawn(i % 2 ? First() : Second(), [&]() -> Task<void> {
      for (int round = 0; round < 5; ++round) {
        auto guard = co_await mutex.Lock();
        EXPECT_TRUE(guard.has_value());
        maxInside = std::max(maxInside, ++inside);
        asio::steady_timer timer(co_await asio::this_coro::executor, 100us);
        co_await timer.async_wait(asio::use_awaitable);
        --inside;
        ++total;
      }
      done.CountDown();
    });
  }
  BlockOn(First(), done.Wait());
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(total, 40);
  EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(SyncTest, LatchAsWaitGroup) {
  Latch latch;
  EXPECT_TRUE(latch.TryWait());
  EXPECT_TRUE(BlockOn(First(), latch.Wait()).has_value());
  latch.Add(2);
  std::atomic<int> woke{0};
  Latch done(2);
  for (int i = 0; i < 2; ++i) {
    Spawn(i ? First() : Second(), [&]() -> Task<void> {
      EXPECT_TRUE((co_await latch.Wait()).has_value());
      ++woke;
      done.CountDown();
    });
  }
  // Both waiters have parked; a wrong wake-up by the first count would be posted to their
  // workers ahead of the second barriers.
  testing::Barrier(First());
  testing::Barrier(Second());
  latch.CountDown();
  testing::Barrier(First());
  testing::Barrier(Second());
  EXPECT_EQ(woke, 0);
  latch.CountDown();
  BlockOn(First(), done.Wait());
  EXPECT_EQ(woke, 2);
}

// Many producers and consumers on both workers: every value arrives exactly once.
TEST_F(SyncTest, ChannelUnderContention) {
  for (size_t capacity : {0u, 1u, 16u}) {
    Channel<int> channel(capacity);
    constexpr int kProducers = 4, kPerProducer = 200;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    Latch producers(kProducers), consumers(3);
    for (int p = 0; p < kProducers; ++p) {
      Spawn(p % 2 ? First() : Second(), [&, p]() -> Task<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          EXPECT_TRUE((co_await channel.Send(p * kPerProducer + i)).has_value());
        }
        producers.CountDown();
      });
    }
    for (int c = 0; c < 3; ++c) {
      Spawn(c % 2 ? Second() : First(), [&]() -> Task<void> {
        while (auto v = co_await channel.Receive()) {
          sum += *v;
          ++count;
        }
        consumers.CountDown();
      });
    }
    BlockOn(First(), producers.Wait());
    channel.Close();
    BlockOn(First(), consumers.Wait());
    constexpr int kN = kProducers * kPerProducer;
    EXPECT_EQ(count, kN) << "capacity " << capacity;
    EXPECT_EQ(sum, static_cast<long>(kN) * (kN - 1) / 2) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace tessik::sync
