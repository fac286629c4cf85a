#include "common/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/worker_context.h"
#include "testing/one_core.h"

namespace tessik {
namespace {

using namespace std::chrono_literals;

TEST(Workers, RoundRobinOverOneThreadPerWorker) {
  Workers workers(3);
  ASSERT_EQ(workers.Size(), 3u);
  std::set<std::thread::id> threads;
  std::mutex mu;
  for (int i = 0; i < 6; ++i) {
    BlockOn(workers.Next(), [&]() -> Task<void> {
      EXPECT_TRUE(Workers::OnWorkerThread());
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      co_return;
    }());
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(Workers::OnWorkerThread());
  workers.Stop();
  workers.Stop();
}

TEST(Workers, ZeroMeansOne) {
  Workers workers(0);
  EXPECT_EQ(workers.Size(), 1u);
  EXPECT_EQ(BlockOn(workers.Next(), []() -> Task<int> { co_return 7; }()), 7);
}

TEST(Workers, DefaultHasOneWorkerPerUsableCore) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(Workers::Default().Size(), static_cast<size_t>(CPU_COUNT(&mine)));
  EXPECT_EQ(&Workers::Default(), &Workers::Default());
  // Under taskset or a cpuset the process has fewer cores than the machine.
  EXPECT_EQ(testing::OnOneCore([] { return UsableCores(); }), 1u);
}

TEST(Spawn, EscapingExceptionIsContainedAndWorkerGoesOn) {
  Workers workers(1);
  Spawn(workers.Next(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_EQ(BlockOn(workers.Next(), []() -> Task<int> { co_return 1; }()), 1);
}

Task<void> MarkThenSleep(bool& started, std::atomic<bool>& done) {
  started = true;
  (void)co_await SleepFor(20ms);
  done = true;
}

Task<void> Throws() {
  throw std::runtime_error("boom");
  co_return;
}

// On its worker a detached stack runs within the call up to its first wait; it keeps its owner
// until it ends; one started from elsewhere is posted; an exception that escapes one is contained.
TEST(Spawn, DetachedRunsAtOnceKeepsItsOwnerAndContainsExceptions) {
  Workers workers(1);
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  std::atomic<bool> done{false};
  BlockOn(workers.Next(), [&]() -> Task<void> {
    bool started = false;
    SpawnDetached(co_await asio::this_coro::executor, MarkThenSleep(started, done),
                  std::move(owner));
    EXPECT_TRUE(started);
    EXPECT_FALSE(done.load());
  }());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((!done.load() || !watch.expired()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(watch.expired());
  SpawnDetached(workers.Next(), Throws());
  EXPECT_EQ(BlockOn(workers.Next(), []() -> Task<int> { co_return 1; }()), 1);
}

// A worker asked to stay awake polls instead of sleeping; it must still run what other threads
// hand it and what its timers start, survive a handler that throws, and stop when asked.
TEST(Workers, AwakeWorkerServesEverythingAndStops) {
  Workers workers(1);
  const auto until = std::chrono::steady_clock::now() + 1h;
  BlockOn(workers.Next(), [until]() -> Task<void> {
    KeepWorkerAwake(until);
    KeepWorkerAwake(until - 1s);  // an earlier end does not shorten it
    EXPECT_EQ(WorkerAwakeUntil(), until);
    co_return;
  }());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(BlockOn(workers.Next(), [i]() -> Task<int> { co_return i; }()), i);
  }
  EXPECT_TRUE(
      BlockOn(workers.Next(), []() -> Task<Status> { co_return co_await SleepFor(5ms); }()));
  Spawn(workers.Next(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_EQ(BlockOn(workers.Next(),
                    []() -> Task<std::chrono::steady_clock::time_point> {
                      co_return WorkerAwakeUntil();
                    }()),
            until);
  workers.Stop();
}

TEST(BlockOn, RethrowsTheTasksException) {
  Workers workers(1);
  EXPECT_THROW(BlockOn(workers.Next(),
                       []() -> Task<void> {
                         throw std::runtime_error("x");
                         co_return;
                       }()),
               std::runtime_error);
}

TEST(Sleep, WaitsAndCanBeCancelled) {
  Workers workers(1);
  auto start = std::chrono::steady_clock::now();
  auto status = BlockOn(workers.Next(), SleepFor(20ms));
  EXPECT_TRUE(status.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(IsCanceled(CanceledError()));
  EXPECT_FALSE(IsCanceled(ErrEOF()));
}

}  // namespace
}  // namespace tessik
