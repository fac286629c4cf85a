#include "common/picker/picker.h"

#include <gtest/gtest.h>

namespace tessik::picker {
namespace {

using namespace std::chrono_literals;

class PickerTest : public ::testing::Test {
 protected:
  Workers workers_{2};
};

TEST_F(PickerTest, AllFail) {
  auto result = BlockOn(workers_.Next(), [&]() -> Task<std::pair<int, std::optional<Error>>> {
    auto p =
        Picker<int>::WithTimeout(co_await asio::this_coro::executor, context::Background(), 1s);
    p.Launch([]() -> Task<Result<int>> { co_return Fail("first"); });
    p.Launch([]() -> Task<Result<int>> {
      co_await SleepFor(10ms);
      co_return Fail("second");
    });
    int value = co_await p.Wait();
    EXPECT_TRUE(p.Context()->IsDone());
    p.Close();
    co_return std::make_pair(value, p.Error());
  }());
  EXPECT_EQ(result.first, 0);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->Text(), "first");
}

TEST_F(PickerTest, SecondSucceedsAfterFirstFailedAndCancelsTheRest) {
  auto result = BlockOn(workers_.Next(), [&]() -> Task<std::pair<int, std::optional<Error>>> {
    auto p =
        Picker<int>::WithTimeout(co_await asio::this_coro::executor, context::Background(), 5s);
    auto ctx = p.Context();
    p.Launch([]() -> Task<Result<int>> { co_return Fail("refused"); });
    p.Launch([]() -> Task<Result<int>> {
      co_await SleepFor(10ms);
      co_return 42;
    });
    // A slow attempt that watches the context ends early once 42 won.
    p.Launch([ctx]() -> Task<Result<int>> {
      auto slow = []() -> Task<Result<int>> {
        co_await SleepFor(10s);
        co_return 7;
      };
      co_return co_await context::RunWithContext(ctx, slow());
    });
    auto start = std::chrono::steady_clock::now();
    int value = co_await p.Wait();
    // Far below the slow attempt's 10 s, far above any scheduling delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ctx->Err()->Same(context::ErrCanceled()));
    co_return std::make_pair(value, p.Error());
  }());
  EXPECT_EQ(result.first, 42);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->Text(), "refused");
}

TEST_F(PickerTest, TimeoutEndsTheContext) {
  auto err = BlockOn(workers_.Next(), [&]() -> Task<std::optional<Error>> {
    auto p =
        Picker<int>::WithTimeout(co_await asio::this_coro::executor, context::Background(), 20ms);
    auto ctx = p.Context();
    p.Launch([ctx]() -> Task<Result<int>> {
      auto slow = []() -> Task<Result<int>> {
        co_await SleepFor(10s);
        co_return 1;
      };
      co_return co_await context::RunWithContext(ctx, slow());
    });
    EXPECT_EQ(co_await p.Wait(), 0);
    co_return p.Error();
  }());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Same(context::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tessik::picker
