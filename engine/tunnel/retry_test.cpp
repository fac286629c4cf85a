#include "tunnel/retry.h"

#include <gtest/gtest.h>

#include "component/loopback/detector.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "testing/run_task.h"

namespace tessik::tunnel {
namespace {

// Pauses of a microsecond, so ten attempts take no time.
std::shared_ptr<slowdown::SlowDown> Fast() {
  return slowdown::SlowDown::New(std::chrono::microseconds(1), std::chrono::microseconds(1), 2,
                                 false);
}

TEST(RetryTest, StopErrorsAndAttemptCount) {
  struct Case {
    Error err;
    int attempts;
  };
  std::vector<Case> cases = {
      {Error::WithCause("reject loopback connection to: 1.2.3.4:80", loopback::ErrReject()), 1},
      {Error::Wrap(resolver::ErrCouldntFindIP(), "dial"), 1},
      {resolver::ErrIPVersion(), 1},
      {resolver::ErrIPv6Disabled(), 1},
      {Error::New("connection refused"), kMaxDialAttempts},
  };
  for (const auto& c : cases) {
    int calls = 0, logged = 0;
    auto result = testing::RunTask(Retry<int>(
        context::Background(),
        [&](context::ContextPtr) -> Task<Result<int>> {
          ++calls;
          co_return Fail(c.err);
        },
        [&](const Error&) { ++logged; }, Fast()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.err.Text());
    EXPECT_EQ(calls, c.attempts) << c.err.Text();
    EXPECT_EQ(logged, c.attempts);
  }
}

// The caller's own first attempt counts: the retry makes the other nine, pausing before each.
TEST(RetryTest, AfterTheCallersFailedAttempt) {
  int calls = 0, logged = 0;
  auto result = testing::RunTask(Retry<int>(
      context::Background(),
      [&](context::ContextPtr) -> Task<Result<int>> {
        ++calls;
        co_return Fail(Error::New("refused again"));
      },
      [&](const Error&) { ++logged; }, Fast(), Error::New("refused")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "refused again");
  EXPECT_EQ(calls, kMaxDialAttempts - 1);
  EXPECT_EQ(logged, kMaxDialAttempts - 1);
}

TEST(RetryTest, ContextEndReturnsLastDialError) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  int calls = 0;
  auto result = testing::RunTask(Retry<int>(
      ctx,
      [&](context::ContextPtr) -> Task<Result<int>> {
        if (++calls == 2) cancel();
        co_return Fail(Error::New("refused"));
      },
      nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "refused");
  EXPECT_EQ(calls, 2);
}

TEST(RetryTest, SuccessStopsAtOnce) {
  int calls = 0;
  auto result = testing::RunTask(Retry<int>(
      context::Background(),
      [&](context::ContextPtr) -> Task<Result<int>> {
        if (++calls < 3) co_return Fail(Error::New("refused"));
        co_return 7;
      },
      nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tessik::tunnel
