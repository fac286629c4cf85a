// The core's set-up queue: turns run one at a time in their order, a failed turn fails only
// its own caller, and a turn that ends after the queue is gone starts nothing.
#include "core/setup_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tessik::app::setup_queue_test {
namespace {

TEST(CoreSetupQueueTest, TurnsInOrderFailuresStayTheirsAndNoTurnOutlivesTheQueue) {
  auto queue = std::make_unique<CoreSetupQueue>();
  std::string ran;
  async::Promise<void> first;
  auto a = queue->run([&]() -> async::Future<void> {
    ran += "a";
    return first.future();
  });
  auto b = queue->run([&]() -> async::Future<void> {
    ran += "b";
    throw std::runtime_error("b broke");
  });
  auto c = queue->run([&]() -> async::Future<void> {
    ran += "c";
    return async::Future<void>::ready({});
  });
  EXPECT_EQ(ran, "a");
  EXPECT_TRUE(queue->busy());
  first.set();
  EXPECT_EQ(ran, "abc");
  EXPECT_TRUE(a.ready() && !a.failed());
  ASSERT_TRUE(b.ready() && b.failed());
  b.ignoreFailure();
  EXPECT_TRUE(c.ready() && !c.failed());
  EXPECT_FALSE(queue->busy());

  // The queue goes first (its owner is destroyed mid-turn): the turn's end touches nothing.
  async::Promise<void> held;
  auto d = queue->run([&]() -> async::Future<void> { return held.future(); });
  auto e = queue->run([&]() -> async::Future<void> {
    ran += "e";
    return async::Future<void>::ready({});
  });
  queue.reset();
  held.set();
  EXPECT_TRUE(d.ready());
  EXPECT_EQ(ran, "abc");
  (void)e;
}

}  // namespace
}  // namespace tessik::app::setup_queue_test
