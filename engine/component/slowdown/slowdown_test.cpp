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
  // Each wait counts an attempt of the back-off, so the count the operation sees tells how
  // many waits came before it (since the last reset), however long the machine took.
  uint64_t waitsBefore = 0;
  auto run = [&](bool ok, context::ContextPtr ctx = context::Background()) {
    return BlockOn(workers.Next(), Do(s, ctx, [&, ok]() -> Task<Result<int>> {
                     waitsBefore = s->backoff.Attempt();
                     if (!ok) co_return Fail(Error::New("dial failed"));
                     co_return 1;
                   }));
  };
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(run(false));
  EXPECT_EQ(s->backoff.Attempt(), 0u) << "none of the first eleven waited";
  EXPECT_EQ(s->errTimes.load(), 11);

  auto start = Clock::now();
  EXPECT_FALSE(run(false));  // waits 40 ms, fails again
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_EQ(waitsBefore, 1u);
  start = Clock::now();
  EXPECT_TRUE(run(true));  // waits 80 ms, then succeeds and resets
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_EQ(waitsBefore, 2u);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(s->backoff.Attempt(), 0u);
  EXPECT_TRUE(run(true));
  EXPECT_EQ(waitsBefore, 0u) << "a success after the reset waited";

  // The wait ends with the context. A back-off far longer than the context keeps a loaded
  // machine's late timers from deciding which one ends first.
  s = SlowDown::New(10s, 10s, 2, false);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(run(false));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10ms);
  auto r = run(true, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(context::ErrDeadlineExceeded()));
  cancel();
}

}  // namespace
}  // namespace tessik::slowdown
