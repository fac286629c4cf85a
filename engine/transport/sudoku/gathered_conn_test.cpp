#include "transport/sudoku/gathered_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/coro_assert.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::sudoku {
namespace {

std::span<const uint8_t> GatherBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts the writes that reach it; fails the write numbered `failAt` (from 1).
class CountingConn : public testing::FakeConn {
 public:
  int writes = 0;
  int failAt = 0;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (++writes == failAt) co_return Fail(Error::New("connection reset by peer"));
    co_return co_await FakeConn::Write(bytes);
  }
};

template <typename Body>
void WithGathered(int failAt, Body body) {
  asio::io_context io;
  auto below = std::make_unique<CountingConn>();
  below->failAt = failAt;
  auto* raw = below.get();
  auto conn = NewGatheredConn(std::move(below));
  testing::RunTask(io, body(*conn, *raw));
}

TEST(SudokuGatheredConn, WritesOfOneTurnGoOutAsOneInOrder) {
  WithGathered(0, [](net::Conn& conn, CountingConn& below) -> Task<void> {
    for (std::string_view piece : {"open ", "data ", "close"}) {
      auto n = co_await conn.Write(GatherBytes(piece));
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, piece.size());
    }
    EXPECT_EQ(below.writes, 0);  // all three returned before any went out
    co_await testing::Until([&] { return below.writes > 0; });
    EXPECT_EQ(below.writes, 1);
    EXPECT_EQ(below.written, "open data close");
    // Later writes start a batch of their own; an empty one sends nothing.
    auto empty = co_await conn.Write({});
    CO_ASSERT_TRUE(empty);
    (void)co_await conn.Write(GatherBytes(" again"));
    co_await testing::Until([&] { return below.writes > 1; });
    EXPECT_EQ(below.written, "open data close again");
    // Reads are the connection's own.
    below.Push(std::string("reply"));
    uint8_t buf[16];
    auto got = co_await conn.Read(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "reply");
    (void)conn.Close();
    EXPECT_TRUE(below.closed);
  });
}

TEST(SudokuGatheredConn, BatchBeyondTheLimitWaitsForTheOneBefore) {
  WithGathered(0, [](net::Conn& conn, CountingConn& below) -> Task<void> {
    const std::string big(kGatherLimit - 10, 'a');
    (void)co_await conn.Write(GatherBytes(big));
    EXPECT_EQ(below.writes, 0);
    // Over the limit with the first batch still waiting: this write waits until it went out.
    auto n = co_await conn.Write(GatherBytes(std::string(20, 'b')));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(below.writes, 1);
    co_await testing::Until([&] { return below.writes > 1; });
    EXPECT_EQ(below.written, big + std::string(20, 'b'));
  });
}

// A close right behind writes already reported done (a stream's last bytes and its close
// frame) lets them go out first, then closes below; writes after the close fail.
TEST(SudokuGatheredConn, CloseSendsWhatWaitsFirst) {
  WithGathered(0, [](net::Conn& conn, CountingConn& below) -> Task<void> {
    (void)co_await conn.Write(GatherBytes("last bytes "));
    (void)co_await conn.Write(GatherBytes("close frame"));
    (void)conn.Close();
    EXPECT_FALSE(below.closed);
    auto late = co_await conn.Write(GatherBytes("late"));
    EXPECT_FALSE(late);
    co_await testing::Until([&] { return below.closed; });
    EXPECT_EQ(below.written, "last bytes close frame");
    EXPECT_EQ(below.writes, 1);
  });
}

TEST(SudokuGatheredConn, FailedWriteBelowClosesAndLaterWritesFail) {
  WithGathered(1, [](net::Conn& conn, CountingConn& below) -> Task<void> {
    (void)co_await conn.Write(GatherBytes("lost"));
    co_await testing::Until([&] { return below.closed; });
    EXPECT_TRUE(below.written.empty());
    auto late = co_await conn.Write(GatherBytes("late"));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "connection reset by peer");
    // The closed connection below ends a reader too.
    uint8_t buf[4];
    auto read = co_await conn.Read(buf);
    EXPECT_FALSE(read);
  });
}

}  // namespace
}  // namespace tessik::sudoku
