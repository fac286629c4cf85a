#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/sync/channel.h"
#include "testing/barrier.h"
#include "testing/coro_assert.h"

namespace tessik::singledo {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<Clock::rep> ticks{0};
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void Advance(Clock::duration d) { ticks += d.count(); }
  std::function<Clock::time_point()> Fn() {
    return [this] { return Now(); };
  }
};

// One worker: tasks run in the order they were started, each up to its first wait, so a
// no-op run after them (Barrier) shows that all of them have parked, however loaded the
// machine is.
class SingleTest : public ::testing::Test {
 protected:
  void Barrier() { testing::Barrier(workers_.Next()); }
  Workers workers_{1};
  FakeClock clock_;
};

TEST_F(SingleTest, ResultStandsForWaitThenExpires) {
  Single<int> single(1s, clock_.Fn());
  int runs = 0;
  auto op = [&]() -> Task<Result<int>> { co_return ++runs; };
  auto first = BlockOn(workers_.Next(), single.Do(op));
  EXPECT_EQ(first.result.value(), 1);
  EXPECT_FALSE(first.shared);
  clock_.Advance(500ms);
  auto second = BlockOn(workers_.Next(), single.Do(op));
  EXPECT_EQ(second.result.value(), 1);
  EXPECT_TRUE(second.shared);
  clock_.Advance(1s);  // 1.5 s after the first
  auto third = BlockOn(workers_.Next(), single.Do(op));
  EXPECT_EQ(third.result.value(), 2);
  EXPECT_FALSE(third.shared);
  EXPECT_EQ(runs, 2);
}

TEST_F(SingleTest, FailureStandsToo) {
  Single<int> single(1s, clock_.Fn());
  int runs = 0;
  auto op = [&]() -> Task<Result<int>> {
    ++runs;
    co_return Fail("refresh failed");
  };
  auto first = BlockOn(workers_.Next(), single.Do(op));
  clock_.Advance(999ms);
  auto second = BlockOn(workers_.Next(), single.Do(op));
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(second.result.has_value());
  EXPECT_TRUE(second.result.error().Same(first.result.error()));
  EXPECT_TRUE(second.shared);
}

// Runs a Do whose operation waits on `gate`, on its own task; reports the outcome on `out`.
template <typename T>
void DoInBackground(Workers& workers, Single<T>& single, sync::Channel<int>& gate,
                    std::atomic<int>& runs, sync::Channel<typename Single<T>::Outcome>& out) {
  Spawn(workers.Next(), [&]() -> Task<void> {
    auto outcome = co_await single.Do([&]() -> Task<Result<T>> {
      int n = ++runs;
      auto v = co_await gate.Receive();
      co_return v.value_or(-1) + n * 100;
    });
    co_await out.Send(std::move(outcome));
  });
}

TEST_F(SingleTest, WaitZeroStillJoinsCallInFlight) {
  Single<int> single(0s, clock_.Fn());
  sync::Channel<int> gate;
  sync::Channel<Single<int>::Outcome> out(4);
  std::atomic<int> runs{0};
  DoInBackground(workers_, single, gate, runs, out);
  while (runs == 0) std::this_thread::yield();
  DoInBackground(workers_, single, gate, runs, out);
  Barrier();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(gate.TrySend(5));
  auto a = BlockOn(workers_.Next(), out.Receive());
  auto b = BlockOn(workers_.Next(), out.Receive());
  EXPECT_EQ(a->result.value(), 105);
  EXPECT_EQ(b->result.value(), 105);
  EXPECT_NE(a->shared, b->shared);
  // With wait 0 a finished result is never reused.
  auto c = BlockOn(workers_.Next(), single.Do([]() -> Task<Result<int>> { co_return 7; }));
  EXPECT_EQ(c.result.value(), 7);
  EXPECT_FALSE(c.shared);
}

TEST_F(SingleTest, ResetDuringCall) {
  Single<int> single(1h, clock_.Fn());
  sync::Channel<int> gate;
  sync::Channel<Single<int>::Outcome> out(4);
  std::atomic<int> runs{0};
  DoInBackground(workers_, single, gate, runs, out);  // first call, run 1
  while (runs == 0) std::this_thread::yield();
  DoInBackground(workers_, single, gate, runs, out);  // joins run 1
  Barrier();
  single.Reset();
  DoInBackground(workers_, single, gate, runs, out);  // a new call, run 2
  while (runs < 2) std::this_thread::yield();
  EXPECT_TRUE(BlockOn(workers_.Next(), gate.Send(1)).has_value());
  EXPECT_TRUE(BlockOn(workers_.Next(), gate.Send(2)).has_value());
  std::multiset<int> values;
  for (int i = 0; i < 3; ++i)
    values.insert(BlockOn(workers_.Next(), out.Receive())->result.value());
  // Run 1's runner and its waiter got run 1's outcome (1xx); the caller after the reset got
  // run 2's (2xx). Which gate value each run took is up to the scheduler.
  EXPECT_LT(*values.begin(), 200);
  EXPECT_EQ(values.count(*values.begin()), 2u);
  EXPECT_GE(*values.rbegin(), 200);
  // The forgotten call did not store its outcome: the standing result is run 2's.
  auto after = BlockOn(workers_.Next(), single.Do([]() -> Task<Result<int>> { co_return 0; }));
  EXPECT_TRUE(after.shared);
  EXPECT_GE(after.result.value(), 200);
}

TEST_F(SingleTest, ThrowingOperationReleasesWaiters) {
  Single<int> single(1h, clock_.Fn());
  sync::Channel<int> gate;
  sync::Channel<Single<int>::Outcome> out(1);
  std::atomic<bool> started{false};
  Spawn(workers_.Next(), [&]() -> Task<void> {
    try {
      co_await single.Do([&]() -> Task<Result<int>> {
        started = true;
        co_await gate.Receive();
        throw std::runtime_error("bug");
      });
    } catch (const std::runtime_error&) {
    }
  });
  while (!started) std::this_thread::yield();
  Spawn(workers_.Next(), [&]() -> Task<void> {
    co_await out.Send(co_await single.Do([]() -> Task<Result<int>> { co_return 1; }));
  });
  Barrier();
  gate.Close();
  auto waited = BlockOn(workers_.Next(), out.Receive());
  ASSERT_TRUE(waited);
  ASSERT_FALSE(waited->result.has_value());
  EXPECT_TRUE(waited->result.error().Same(ErrAbandoned()));
  // Nothing was stored: the next caller runs the operation.
  auto next = BlockOn(workers_.Next(), single.Do([]() -> Task<Result<int>> { co_return 3; }));
  EXPECT_EQ(next.result.value(), 3);
  EXPECT_FALSE(next.shared);
}

}  // namespace
}  // namespace tessik::singledo
