#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>

#include "context/context.h"
#include "testing/barrier.h"
#include "testing/coro_assert.h"

namespace tessik::singleflight {
namespace {

using namespace std::chrono_literals;
using Outcome = Group<int>::Result;

// One worker: tasks run in the order they were started, so Barrier() shows that all of them
// have parked.
class SingleflightTest : public ::testing::Test {
 protected:
  void Barrier() { testing::Barrier(workers_.Next()); }
  // Starts a Do on its own task; its outcome (or a thrown PanicError's text) arrives on `out`.
  void StartDo(const std::string& key, std::function<Task<Result<int>>()> work) {
    Spawn(workers_.Next(), [this, key, work]() -> Task<void> {
      std::optional<Outcome> r;
      try {
        r = co_await group_.Do(key, work);
      } catch (const PanicError& e) {
        r = Outcome{Fail(std::string("panic: ") + e.what()), true};
      }
      co_await out_.Send(std::move(*r));
    });
  }
  Outcome Next() {
    // Bounded, so a hang fails the test instead of stalling it.
    auto r = BlockOn(workers_.Next(), [this]() -> Task<Result<Outcome>> {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
      auto receive = [this]() -> Task<Result<Outcome>> {
        auto v = co_await out_.Receive();
        if (!v) co_return Fail("closed");
        co_return std::move(*v);
      };
      co_return co_await context::RunWithContext(ctx, receive());
    }());
    EXPECT_TRUE(r.has_value()) << "no outcome arrived";
    return r ? *r : Outcome{Fail("none"), false};
  }
  Outcome Receive(const Group<int>::ResultQueue& queue) {
    auto r = BlockOn(workers_.Next(), [queue]() -> Task<Result<Outcome>> {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
      auto receive = [queue]() -> Task<Result<Outcome>> {
        auto v = co_await queue->Receive();
        if (!v) co_return Fail("closed");
        co_return std::move(*v);
      };
      co_return co_await context::RunWithContext(ctx, receive());
    }());
    EXPECT_TRUE(r.has_value()) << "a DoChan caller hangs";
    return r ? *r : Outcome{Fail("none"), false};
  }
  // Work that counts its runs and returns `value` once `gate` yields.
  std::function<Task<Result<int>>()> Gated(int value) {
    return [this, value]() -> Task<Result<int>> {
      ++runs_;
      co_await gate_.Receive();
      co_return value;
    };
  }
  // Lets every task started so far park, then checks how many runs have begun.
  void ExpectRuns(int n) {
    Barrier();
    EXPECT_EQ(runs_, n);
  }

  Workers workers_{1};
  Group<int> group_;
  sync::Channel<int> gate_;
  sync::Channel<Outcome> out_{16};
  std::atomic<int> runs_{0};
};

TEST_F(SingleflightTest, ConcurrentCallsShareOneExecution) {
  StartDo("k", Gated(1));
  ExpectRuns(1);
  StartDo("k", Gated(2));
  Barrier();
  gate_.Close();
  auto a = Next(), b = Next();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(a.Val.value(), 1);
  EXPECT_EQ(b.Val.value(), 1);
  EXPECT_TRUE(a.Shared);
  EXPECT_TRUE(b.Shared);
  // StoreResult off: the next call runs the work again.
  auto c = BlockOn(workers_.Next(), group_.Do("k", Gated(3)));
  EXPECT_EQ(c.Val.value(), 3);
  EXPECT_FALSE(c.Shared);
}

TEST_F(SingleflightTest, DifferentKeysRunIndependently) {
  // Each work waits until both have started: run one after the other, they would never end.
  sync::Latch bothStarted(2);
  auto work = [&]() -> Task<Result<int>> {
    bothStarted.CountDown();
    co_await bothStarted.Wait();
    co_return 1;
  };
  StartDo("a", work);
  StartDo("b", work);
  EXPECT_EQ(Next().Val.value(), 1);
  EXPECT_EQ(Next().Val.value(), 1);
}

TEST_F(SingleflightTest, StoreResultKeepsValuesAndFailuresUntilForgotten) {
  group_.StoreResult = true;
  int runs = 0;
  auto failing = [&]() -> Task<Result<int>> {
    ++runs;
    co_return Fail("geosite not found");
  };
  auto first = BlockOn(workers_.Next(), group_.Do("cn", failing));
  EXPECT_FALSE(first.Shared);
  auto kept = BlockOn(workers_.Next(), group_.Do("cn", failing));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(kept.Shared);
  EXPECT_TRUE(kept.Val.error().Same(first.Val.error()));

  group_.Forget("cn");
  BlockOn(workers_.Next(), group_.Do("cn", failing));
  EXPECT_EQ(runs, 2);
  group_.Reset();
  BlockOn(workers_.Next(), group_.Do("cn", failing));
  EXPECT_EQ(runs, 3);
}

TEST_F(SingleflightTest, ForgetDuringCallStartsSecondExecution) {
  StartDo("k", Gated(1));
  ExpectRuns(1);
  StartDo("k", Gated(9));  // joins the first
  Barrier();
  group_.Forget("k");
  StartDo("k", Gated(2));  // a second execution
  ExpectRuns(2);
  // Receivers are served in order: the first run takes the value and ends; the second waits
  // on.
  std::vector<int> got;
  EXPECT_TRUE(gate_.TrySend(0));
  got.push_back(Next().Val.value());
  EXPECT_EQ(got.back(), 1);
  // When the first finishes it must leave the second's record: a new caller joins it.
  StartDo("k", Gated(3));
  Barrier();
  gate_.Close();
  for (int i = 0; i < 3; ++i) got.push_back(Next().Val.value());
  EXPECT_EQ(runs_, 2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 1, 2, 2}));
}

TEST_F(SingleflightTest, DoChanCallersEachGetOneSharedResult) {
  auto q1 = group_.DoChan(workers_.Next(), "q", Gated(5));
  ExpectRuns(1);
  auto q2 = group_.DoChan(workers_.Next(), "q", Gated(6));
  StartDo("q", Gated(7));
  Barrier();
  gate_.Close();
  for (const auto& q : {q1, q2}) {
    auto r = Receive(q);
    EXPECT_EQ(r.Val.value(), 5);
    EXPECT_TRUE(r.Shared);
    EXPECT_EQ(q->TryReceive(), std::nullopt);  // exactly one result
  }
  EXPECT_EQ(Next().Val.value(), 5);
  EXPECT_EQ(runs_, 1);
}

TEST_F(SingleflightTest, FailureReachesEveryCaller) {
  auto work = [this]() -> Task<Result<int>> {
    ++runs_;
    co_await gate_.Receive();
    co_return Fail("exchange failed");
  };
  auto q = group_.DoChan(workers_.Next(), "f", work);
  ExpectRuns(1);
  StartDo("f", work);
  auto q2 = group_.DoChan(workers_.Next(), "f", work);
  Barrier();
  gate_.Close();
  for (const auto& queue : {q, q2}) {
    auto r = Receive(queue);
    ASSERT_FALSE(r.Val.has_value());
    EXPECT_EQ(r.Val.error().Text(), "exchange failed");
    EXPECT_TRUE(r.Shared);
  }
  auto d = Next();
  ASSERT_FALSE(d.Val.has_value());
  EXPECT_EQ(d.Val.error().Text(), "exchange failed");
  EXPECT_EQ(runs_, 1);
}

TEST_F(SingleflightTest, ThrowingWorkReachesEveryCaller) {
  auto work = [this]() -> Task<Result<int>> {
    ++runs_;
    co_await gate_.Receive();
    throw std::runtime_error("index out of range");
  };
  StartDo("p", work);
  ExpectRuns(1);
  StartDo("p", work);
  auto q = group_.DoChan(workers_.Next(), "p", work);
  Barrier();
  gate_.Close();
  for (int i = 0; i < 2; ++i) {
    auto r = Next();
    ASSERT_FALSE(r.Val.has_value());
    const std::string& text = r.Val.error().Text();
    EXPECT_EQ(text.rfind("panic: index out of range\n\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("panic: index out of range\n\n").size());
  }
  auto r = Receive(q);
  ASSERT_FALSE(r.Val.has_value());
  EXPECT_EQ(r.Val.error().Text().rfind("index out of range\n\n", 0), 0u);
  EXPECT_EQ(runs_, 1);

  // Started by DoChan: the queue still gets its result.
  auto alone = group_.DoChan(workers_.Next(), "p2", []() -> Task<Result<int>> {
    throw std::logic_error("broken");
    co_return 0;
  });
  EXPECT_FALSE(Receive(alone).Val.has_value());
}

TEST(PanicError, TextAndUnwrap) {
  Error cause = Error::New("disk gone");
  PanicError fromError(std::make_exception_ptr(cause), "frame 1\nframe 2");
  EXPECT_STREQ(fromError.what(), "disk gone\n\nframe 1\nframe 2");
  ASSERT_TRUE(fromError.Unwrap());
  EXPECT_TRUE(fromError.Unwrap()->Same(cause));
  PanicError fromValue(std::make_exception_ptr(42), "s");
  EXPECT_STREQ(fromValue.what(), "unknown exception\n\ns");
  EXPECT_FALSE(fromValue.Unwrap());
  EXPECT_FALSE(CurrentStack().empty());
}

}  // namespace
}  // namespace tessik::singleflight
