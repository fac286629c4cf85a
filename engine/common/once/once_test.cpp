#include "common/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace tessik::once {
namespace {

using namespace std::chrono_literals;

TEST(Once, ResetRunsAgain) {
  Once guard;
  int runs = 0;
  EXPECT_FALSE(Done(guard));
  guard.Do([&] { ++runs; });
  guard.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(guard));
  Reset(guard);
  EXPECT_FALSE(Done(guard));
  guard.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Once, ConcurrentCallersWaitForTheOneRun) {
  Once guard;
  std::atomic<int> runs{0};
  std::atomic<int> sawDone{0}, calling{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ++calling;
      guard.Do([&] {
        // Holds the run until every caller is on its way in, then a moment more for them to
        // get there.
        EXPECT_TRUE(testing::WaitUntil([&] { return calling == 4; }, 20s));
        std::this_thread::sleep_for(20ms);
        ++runs;
      });
      if (runs == 1) ++sawDone;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawDone, 4);
}

TEST(Once, ResetWaitsForARunningFunction) {
  Once guard;
  std::atomic<bool> started{false}, finished{false};
  std::thread runner([&] {
    guard.Do([&] {
      started = true;
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
  });
  while (!started) std::this_thread::yield();
  Reset(guard);
  EXPECT_TRUE(finished);
  runner.join();
  EXPECT_FALSE(Done(guard));
}

TEST(Once, FuncAndValue) {
  int calls = 0;
  auto f = OnceFunc([&] { ++calls; });
  auto copy = f;
  f();
  copy();
  EXPECT_EQ(calls, 1);

  int computed = 0;
  auto v = OnceValue([&] { return ++computed * 10; });
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(computed, 1);

  int attempts = 0;
  auto failing = OnceValue([&]() -> int {
    ++attempts;
    throw std::runtime_error("no store");
  });
  EXPECT_THROW(failing(), std::runtime_error);
  EXPECT_THROW(failing(), std::runtime_error);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tessik::once
