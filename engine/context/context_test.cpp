#include "context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "testing/coro_assert.h"

namespace tessik::context {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class ContextTest : public ::testing::Test {
 protected:
  Workers workers_{2};
};

TEST_F(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->IsDone());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_EQ(bg, Background());
}

TEST_F(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_FALSE(parent->IsDone());
  EXPECT_FALSE(sibling->IsDone());
  ASSERT_TRUE(child->Err());
  EXPECT_TRUE(child->Err()->Same(ErrCanceled()));
  EXPECT_EQ(child->Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild->Err()->Same(ErrCanceled()));

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(sibling->Err()->Same(ErrCanceled()));
}

TEST_F(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(child->Err()->Same(ErrCanceled()));
}

TEST_F(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_FALSE(ctx->IsDone());
  auto start = Clock::now();
  EXPECT_TRUE(BlockOn(workers_.Next(), Wait(ctx)).has_value());
  EXPECT_GE(Clock::now() - start, 25ms);
  ASSERT_TRUE(ctx->Err());
  EXPECT_TRUE(ctx->Err()->Same(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->IsTimeout());
  EXPECT_FALSE(Is(*ctx->Err(), ErrTimeout()));
  cancel();  // after the end: changes nothing
  EXPECT_TRUE(ctx->Err()->Same(ErrDeadlineExceeded()));
}

TEST_F(ContextTest, DeadlinesCombineWithTheParents) {
  auto [parent, cancelParent] = WithTimeout(Background(), 1h);
  auto [later, cancelLater] = WithTimeout(parent, 2h);
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  auto [earlier, cancelEarlier] = WithTimeout(parent, 1min);
  EXPECT_LT(*earlier->Deadline(), *parent->Deadline());
  auto [past, cancelPast] = WithDeadline(parent, Clock::now() - 1s);
  EXPECT_TRUE(past->Err()->Same(ErrDeadlineExceeded()));
  auto [child, cancelChild] = WithCancel(earlier);
  EXPECT_EQ(child->Deadline(), earlier->Deadline());
  cancelEarlier();
  EXPECT_TRUE(child->Err()->Same(ErrCanceled()));
}

TEST_F(ContextTest, ParentDeadlineReachesChildren) {
  auto [parent, cancelParent] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(BlockOn(workers_.Next(), Wait(child)).has_value());
  EXPECT_TRUE(child->Err()->Same(ErrDeadlineExceeded()));
}

TEST_F(ContextTest, CancelCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  Error cause = Error::New("upstream gone");
  cancel(cause);
  cancel(Error::New("later"));
  EXPECT_TRUE(ctx->Err()->Same(ErrCanceled()));
  EXPECT_TRUE(ctx->Cause()->Same(cause));
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_TRUE(child->Cause()->Same(cause));

  auto [plain, cancelPlain] = WithCancelCause(Background());
  cancelPlain(std::nullopt);
  EXPECT_TRUE(plain->Cause()->Same(ErrCanceled()));
}

TEST_F(ContextTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, stoppedRan = 0;
  auto stop = AfterFunc(ctx, [&] { ++ran; });
  auto stopped = AfterFunc(ctx, [&] { ++stoppedRan; });
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(stopped());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stoppedRan, 0);
  EXPECT_FALSE(stop());
  int late = 0;
  auto stopLate = AfterFunc(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(stopLate());
}

// Deadlines come from every worker at once: each must still end on time, whichever thread
// made it and whatever later deadline the timer thread was already sleeping towards, while
// contexts cancelled or dropped before their deadline leave no trace.
TEST_F(ContextTest, DeadlinesFromManyThreadsEndOnTime) {
  auto [far, cancelFar] = WithTimeout(Background(), 1h);
  constexpr int kThreads = 8;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto [ctx, cancel] = WithTimeout(Background(), 1min);
        cancel();
        if (ctx->Err() && ctx->Err()->Same(ErrCanceled())) ++cancelled;
        // Dropped while (or after) it comes due.
        (void)WithTimeout(Background(), std::chrono::microseconds(i % 3 * 200));
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(cancelled.load(), kThreads * 300);
  // A deadline gets its timer once something waits for the context. Let the timer thread
  // settle on the far deadline; the near ones below must wake it.
  auto stopFar = AfterFunc(far, [] {});
  std::this_thread::sleep_for(50ms);
  std::vector<ContextPtr> expiring(kThreads);
  std::atomic<int> fired{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      expiring[t] = WithTimeout(Background(), 30ms + t * 5ms).ctx;
      (void)AfterFunc(expiring[t], [&fired] { ++fired; });
    });
  }
  for (auto& t : threads) t.join();
  // Polled from this (non-worker) thread, so a lost wake-up fails instead of hanging; the count
  // is what the timer did, not what asking the contexts would find.
  auto until = Clock::now() + 20s;
  while (fired.load() < kThreads && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), kThreads);
  for (const auto& ctx : expiring) {
    ASSERT_TRUE(ctx->Err());
    EXPECT_TRUE(ctx->Err()->Same(ErrDeadlineExceeded()));
  }
  EXPECT_FALSE(far->IsDone());
}

// Nothing waits for most contexts with a deadline: they are seen to have passed it when asked,
// and what happens after the deadline finds it already ended.
TEST_F(ContextTest, AnUnwatchedDeadlineEndsWhenItIsAsked) {
  // Long enough that a slow machine still asks before the first deadline.
  auto [asked, cancelAsked] = WithTimeout(Background(), 50ms);
  auto [cancelled, cancelLate] = WithTimeout(Background(), 50ms);
  auto [waited, cancelWaited] = WithTimeout(Background(), 50ms);
  auto [child, cancelChild] = WithCancel(Background());
  auto [parent, cancelParent] = WithTimeout(Background(), 50ms);
  auto [inherits, cancelInherits] = WithCancel(parent);
  EXPECT_FALSE(asked->IsDone());
  // Past every deadline above (the parent's, made last, is the latest); nothing is asked
  // meanwhile.
  const auto due = *parent->Deadline();
  while (Clock::now() < due + 1ms) {
  }
  EXPECT_TRUE(asked->IsDone());
  EXPECT_TRUE(asked->Cause()->Same(ErrDeadlineExceeded()));
  cancelLate();
  EXPECT_TRUE(cancelled->Err()->Same(ErrDeadlineExceeded()));
  int ran = 0;
  EXPECT_FALSE(AfterFunc(waited, [&] { ++ran; })());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(waited->Err()->Same(ErrDeadlineExceeded()));
  // A child hooked on its parent gave the parent its timer, which reaches the child unasked.
  EXPECT_TRUE(BlockOn(workers_.Next(), Wait(inherits)).has_value());
  EXPECT_TRUE(inherits->Err()->Same(ErrDeadlineExceeded()));
  cancelChild();
  EXPECT_TRUE(child->Err()->Same(ErrCanceled()));
}

TEST_F(ContextTest, AfterFuncsRunInRegistrationOrder) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<int> order;
  std::vector<std::function<bool()>> stops;
  for (int i = 0; i < 5; ++i) stops.push_back(AfterFunc(ctx, [&order, i] { order.push_back(i); }));
  EXPECT_TRUE(stops[1]());
  EXPECT_TRUE(stops[3]());
  stops.push_back(AfterFunc(ctx, [&order] { order.push_back(5); }));
  cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 5}));
}

TEST_F(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(BlockOn(workers_.Next(), Wait(ctx)).has_value());
  canceller.join();
  EXPECT_TRUE(ctx->IsDone());
}

Task<Result<size_t>> ReadSome(tcp::socket& socket, std::array<char, 16>& buffer) {
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(std::error_code(ec)));
  co_return n;
}

Task<Status> Nap(Clock::duration d) {
  co_return co_await SleepFor(d);
}

// The context ends one blocked read on a real socket and one timer wait, promptly, and the
// socket serves the next read normally.
TEST_F(ContextTest, RunWithContextCancelsOneOperationOnly) {
  BlockOn(workers_.Next(), []() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 16> buffer{};

    // Cancelled from another thread while the read is blocked.
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    auto start = Clock::now();
    Result<size_t> read = co_await RunWithContext(ctx, ReadSome(client, buffer));
    auto took = Clock::now() - start;
    canceller.join();
    EXPECT_LT(took, 500ms);
    CO_ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Same(ErrCanceled()));

    // A timer wait ended by a deadline.
    auto [timed, cancelTimed] = WithTimeout(Background(), 30ms);
    start = Clock::now();
    Status slept = co_await RunWithContext(timed, Nap(10s));
    EXPECT_LT(Clock::now() - start, 500ms);
    CO_ASSERT_FALSE(slept.has_value());
    EXPECT_TRUE(slept.error().Same(ErrDeadlineExceeded()));

    // The socket still works, for the next read and for writing.
    co_await asio::async_write(server, asio::buffer("hello", 5), asio::use_awaitable);
    auto again = co_await RunWithContext(Background(), ReadSome(client, buffer));
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::string(buffer.data(), *again), "hello");
    co_await asio::async_write(client, asio::buffer("back", 4), asio::use_awaitable);
    size_t n = co_await server.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    EXPECT_EQ(std::string(buffer.data(), n), "back");

    // An already ended context does not start the operation.
    bool started = false;
    auto never = [&]() -> Task<Result<int>> {
      started = true;
      co_return 1;
    };
    auto skipped = co_await RunWithContext(ctx, never());
    EXPECT_FALSE(started);
    EXPECT_FALSE(skipped.has_value());

    // An operation that finishes first gives its own result.
    auto [live, cancelLive] = WithTimeout(Background(), 10s);
    auto quick = co_await RunWithContext(live, never());
    EXPECT_EQ(quick.value(), 1);
  }());
}

}  // namespace
}  // namespace tessik::context

namespace tessik::context {
namespace {

// After its wait was cancelled, an operation can still await its own clean-up.
TEST_F(ContextTest, CancelledOperationMayAwaitItsCleanUp) {
  auto result = BlockOn(workers_.Next(), []() -> Task<Result<int>> {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    bool cleanedUp = false;
    auto op = [&]() -> Task<Result<int>> {
      auto slept = co_await SleepFor(10s);
      EXPECT_FALSE(slept.has_value());
      EXPECT_TRUE(IsCanceled(slept.error()));
      auto cleanup = co_await SleepFor(1ms);
      cleanedUp = cleanup.has_value();
      co_return 1;
    };
    auto r = co_await RunWithContext(ctx, op());
    EXPECT_TRUE(cleanedUp);
    co_return r;
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Same(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tessik::context
