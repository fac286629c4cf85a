#include "component/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tessik::pool {
namespace {

using namespace std::chrono_literals;
using Conn = std::unique_ptr<int>;  // move-only, as connections are

class PoolTest : public ::testing::Test {
 protected:
  std::function<Clock::time_point()> ClockFn() {
    return [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
  }
  void Advance(Clock::duration d) { ticks_ += d.count(); }
  Result<Conn> Get(Pool<Conn>& p) { return BlockOn(workers_.Next(), p.Get()); }

  Workers workers_{1};
  std::atomic<Clock::rep> ticks_{0};
  int made_ = 0;
  std::vector<int> evicted_;
  Pool<Conn>::Factory factory_ = [this](context::ContextPtr) -> Task<Result<Conn>> {
    co_return std::make_unique<int>(1000 + ++made_);
  };
  std::function<void(Conn)> evict_ = [this](Conn c) { evicted_.push_back(*c); };
};

TEST_F(PoolTest, EmptyPoolCallsTheFactoryAndPassesItsError) {
  Pool<Conn> p(factory_);
  auto c = Get(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(**c, 1001);
  EXPECT_EQ(made_, 1);

  Pool<Conn> failing(
      [](context::ContextPtr) -> Task<Result<Conn>> { co_return Fail("dial failed"); });
  auto f = Get(failing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "dial failed");
}

TEST_F(PoolTest, OldestIdleObjectFirst) {
  Pool<Conn> p(factory_);
  p.Put(std::make_unique<int>(1));
  p.Put(std::make_unique<int>(2));
  EXPECT_EQ(**Get(p), 1);
  EXPECT_EQ(**Get(p), 2);
  EXPECT_EQ(**Get(p), 1001);
}

TEST_F(PoolTest, AgeLimitInWholeMilliseconds) {
  Pool<Conn> p(factory_,
               {WithAge<Conn>(15000), WithEvict<Conn>(evict_), WithClock<Conn>(ClockFn())});
  p.Put(std::make_unique<int>(1));
  Advance(15000ms + 900us);  // 15,000.9 ms: still young enough
  EXPECT_EQ(**Get(p), 1);

  p.Put(std::make_unique<int>(2));
  Advance(1ms);
  p.Put(std::make_unique<int>(3));
  Advance(15000ms);  // #2 idle 15,001 ms, #3 idle 15,000 ms
  EXPECT_EQ(**Get(p), 3);
  EXPECT_EQ(evicted_, (std::vector<int>{2}));

  p.Put(std::make_unique<int>(4));
  Advance(20000ms);
  EXPECT_EQ(**Get(p), 1001);  // evicted, then made anew
  EXPECT_EQ(evicted_, (std::vector<int>{2, 4}));
}

TEST_F(PoolTest, NoAgeLimitKeepsAnyAge) {
  Pool<Conn> p(factory_, {WithClock<Conn>(ClockFn())});
  p.Put(std::make_unique<int>(1));
  Advance(24h);
  EXPECT_EQ(**Get(p), 1);
}

TEST_F(PoolTest, FullPoolEvictsTheObjectBeingPut) {
  {
    Pool<Conn> p(factory_, {WithSize<Conn>(10), WithEvict<Conn>(evict_)});
    for (int i = 1; i <= 10; ++i) p.Put(std::make_unique<int>(i));
    p.Put(std::make_unique<int>(11));
    EXPECT_EQ(evicted_, (std::vector<int>{11}));
    EXPECT_EQ(p.IdleCount(), 10u);
    EXPECT_EQ(**Get(p), 1);
  }
  // Disposal evicts the idle ones, oldest first.
  EXPECT_EQ(evicted_, (std::vector<int>{11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  Pool<Conn> noEvict(factory_, {WithSize<Conn>(1)});
  noEvict.Put(std::make_unique<int>(1));
  noEvict.Put(std::make_unique<int>(2));  // dropped
  EXPECT_EQ(noEvict.IdleCount(), 1u);
}

}  // namespace
}  // namespace tessik::pool
