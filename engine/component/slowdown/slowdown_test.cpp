#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

namespace tessik::slowdown {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BackoffTest, GrowsByTheFactorWithinItsBounds) {
  Backoff b(10ms, 1s, 2, false);
  EXPECT_EQ(b.NextDuration(), 10ms);
  EXPECT_EQ(b.NextDuration(), 20ms);
  EXPECT_EQ(b.NextDuration(), 40ms);
  EXPECT_EQ(b.Attempt(), 3u);
  EXPECT_EQ(b.ForAttempt(6), Duration(640ms));
  EXPECT_EQ(b.ForAttempt(7), Duration(1s));
  EXPECT_EQ(b.ForAttempt(200), Duration(1s));
  b.Reset();
  EXPECT_EQ(b.NextDuration(), 10ms);

  Backoff jittered(10ms, 1s, 2, true);
  for (int attempt = 0; attempt < 12; ++attempt) {
    Duration d = jittered.ForAttempt(attempt);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, std::min<Duration>(Duration(10ms) * (1 << attempt), 1s));
  }
}

TEST(SlowDownTest, WaitsOnlyAfterMoreThanTenFailuresInARow) {
  Workers workers(1);
  auto s = SlowDown::New(40ms, 1s, 2, false);
  auto run = [&](bool ok, context::ContextPtr ctx = context::Background()) {
    return BlockOn(workers.Next(), Do(s, ctx, [ok]() -> Task<Result<int>> {
                     if (!ok) co_return Fail(Error::New("dial failed"));
                     co_return 1;
                   }));
  };
  auto start = Clock::now();
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(run(false));
  EXPECT_LT(Clock::now() - start, 40ms * 5);
  EXPECT_EQ(s->errTimes.load(), 11);

  start = Clock::now();
  EXPECT_FALSE(run(false));  // waits 40 ms, fails again
  EXPECT_GE(Clock::now() - start, 40ms);
  start = Clock::now();
  EXPECT_TRUE(run(true));  // waits 80 ms, then succeeds and resets
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(s->backoff.Attempt(), 0u);
  start = Clock::now();
  EXPECT_TRUE(run(true));
  EXPECT_LT(Clock::now() - start, 40ms);

  // The wait ends with the context.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(run(false));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10ms);
  auto r = run(true, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(context::ErrDeadlineExceeded()));
  cancel();
}

}  // namespace
}  // namespace tessik::slowdown
