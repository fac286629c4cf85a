#include "common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/sync/channel.h"
#include "testing/barrier.h"
#include "testing/wait.h"

namespace tessik::batch {
namespace {

using namespace std::chrono_literals;

class BatchTest : public ::testing::Test {
 protected:
  Workers workers_{2};
};

TEST_F(BatchTest, LimitHoldsBackTheThirdJob) {
  // The jobs run on one worker, so a barrier there shows each has run up to its first wait.
  auto executor = workers_.Next();
  auto [b, ctx] = Batch<bool>::New(context::Background(), executor, {WithConcurrencyNum<bool>(2)});
  sync::Channel<int> release;  // each receive lets one job return
  std::atomic<int> started{0};
  auto job = [&]() -> Task<tessik::Result<bool>> {
    ++started;
    co_await release.Receive();
    co_return true;
  };
  for (const char* key : {"a", "b", "c"}) b.Launch(key, job);
  testing::Barrier(executor);
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(BlockOn(workers_.Next(), release.Send(1)).has_value());
  EXPECT_TRUE(testing::WaitUntil([&] { return started == 3; }, 20s));
  release.Close();
  EXPECT_FALSE(BlockOn(workers_.Next(), b.Wait()));
  EXPECT_EQ(b.Results().size(), 3u);
  EXPECT_FALSE(ctx->IsDone());
}

TEST_F(BatchTest, FirstFailureIsKeptAndCancelsOnce) {
  auto [b, ctx] = Batch<bool>::New(context::Background(), workers_.Next());
  int cancels = 0;
  auto stop = context::AfterFunc(ctx, [&] { ++cancels; });
  sync::Channel<int> second;
  b.Launch("first", [&]() -> Task<tessik::Result<bool>> { co_return Fail("timeout"); });
  b.Launch("second", [&]() -> Task<tessik::Result<bool>> {
    co_await second.Receive();
    co_return Fail("refused");
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return ctx->IsDone(); }, 20s));
  second.Close();
  auto err = BlockOn(workers_.Next(), b.Wait());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key, "first");
  EXPECT_EQ(err->Err.Text(), "timeout");
  EXPECT_EQ(cancels, 1);
  auto results = b.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["first"].Err->Text(), "timeout");
  EXPECT_EQ(results["second"].Err->Text(), "refused");
  EXPECT_FALSE(results["second"].Value);
}

TEST_F(BatchTest, SameKeyKeepsTheResultThatFinishedLast) {
  auto [b, ctx] = Batch<int>::New(context::Background(), workers_.Next());
  sync::Channel<int> gate;
  b.Launch("k", [&]() -> Task<tessik::Result<int>> {
    co_await gate.Receive();
    co_return 1;
  });
  b.Launch("k", [&]() -> Task<tessik::Result<int>> { co_return 2; });
  EXPECT_TRUE(testing::WaitUntil([&] { return !b.Results().empty(); }, 20s));
  EXPECT_EQ(b.Results()["k"].Value, 2);
  gate.Close();
  BlockOn(workers_.Next(), b.Wait());
  EXPECT_EQ(b.Results()["k"].Value, 1);
}

}  // namespace
}  // namespace tessik::batch
