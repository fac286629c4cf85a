// Waits that nothing can complete any more end their coroutines instead of keeping them.
#include "core/async.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessik::app {
namespace {

// Counts the frames alive.
struct Alive {
  int& count;
  explicit Alive(int& c) : count(c) { ++count; }
  ~Alive() { --count; }
};

async::Future<int> produced(async::Future<int> source) {
  co_return co_await source;
}

// Holds the futures it waits on in its own frame, as a task waiting for two calls does.
async::Future<void> waitsForBoth(int& frames, async::Future<int> a, async::Future<int> b) {
  Alive alive(frames);
  auto first = produced(a);
  auto second = produced(b);
  co_await async::whenAll(first, second);
  (void)first.get();
}

TEST(AsyncLifetime, AbandonedWaitsReleaseTheirFrames) {
  const struct {
    const char* name;
    bool completeFirst;
  } cases[] = {{"neither completes", false}, {"one completes, the other is abandoned", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int frames = 0;
    auto a = std::make_unique<async::Promise<int>>();
    auto b = std::make_unique<async::Promise<int>>();
    auto task = waitsForBoth(frames, a->future(), b->future());
    ASSERT_EQ(frames, 1);
    if (k.completeFirst) a->set(1);
    EXPECT_EQ(frames, 1);
    a.reset();
    b.reset();
    EXPECT_EQ(frames, 0);
    EXPECT_FALSE(task.ready());
  }
}

TEST(AsyncLifetime, ACopyOfThePromiseKeepsTheWaitAlive) {
  int frames = 0;
  auto a = std::make_unique<async::Promise<int>>();
  async::Promise<int> b;
  async::Promise<int> kept = *a;
  auto task = waitsForBoth(frames, a->future(), b.future());
  a.reset();
  EXPECT_EQ(frames, 1);
  kept.set(1);
  b.set(2);
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(task.ready());
}

}  // namespace
}  // namespace tessik::app
