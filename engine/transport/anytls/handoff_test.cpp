#include "transport/anytls/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "testing/coro_assert.h"
#include "testing/netbuf_test_util.h"

namespace tessik::anytls::handoff_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using testing::Bytes;
using testing::RunTask;
using testing::Text;
using testing::Until;

// The loop first: it waits until the reader has taken every byte, in the reader's sizes.
TEST(AnyTLSHandoff, GiveWaitsUntilEveryByteIsTaken) {
  asio::io_context io;
  Handoff h;
  std::vector<size_t> sizes;
  int takesBeforeGiveReturned = -1;
  RunTask(io, [&]() -> Task<void> {
    auto give = [&]() -> Task<void> {
      EXPECT_TRUE(co_await h.Give(Bytes("0123456789")));
      takesBeforeGiveReturned = static_cast<int>(sizes.size());
    };
    Spawn(co_await asio::this_coro::executor, std::move(give));
    std::string got;
    while (got.size() < 10) {
      uint8_t buf[4];
      auto n = co_await h.Take(buf);
      CO_ASSERT_TRUE(n);
      sizes.push_back(*n);
      got += Text({buf, *n});
      co_await testing::Sleep(1ms);
    }
    EXPECT_EQ(got, "0123456789");
  }());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(takesBeforeGiveReturned, 3);
}

// The reader first: the bytes land in its buffer; what does not fit waits for the next read.
TEST(AnyTLSHandoff, ParkedReaderIsFilledDirectly) {
  asio::io_context io;
  Handoff h;
  RunTask(io, [&]() -> Task<void> {
    std::string got;
    bool gave = false;
    auto take = [&]() -> Task<void> {
      uint8_t buf[6];
      auto n = co_await h.Take(buf);
      EXPECT_TRUE(n);
      if (n) got = Text({buf, *n});
    };
    Spawn(co_await asio::this_coro::executor, std::move(take));
    co_await testing::Sleep(5ms);  // lets the reader park; the result holds either way
    auto give = [&]() -> Task<void> { gave = co_await h.Give(Bytes("abcdefghij")); };
    Spawn(co_await asio::this_coro::executor, std::move(give));
    co_await Until([&] { return !got.empty(); });
    EXPECT_EQ(got, "abcdef");
    EXPECT_FALSE(gave);
    uint8_t rest[16];
    auto n = co_await h.Take(rest);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({rest, *n}), "ghij");
    co_await Until([&] { return gave; });
  }());
}

TEST(AnyTLSHandoff, CloseWakesBothSides) {
  asio::io_context io;
  Handoff reading, giving;
  RunTask(io, [&]() -> Task<void> {
    std::optional<Result<size_t>> taken;
    std::optional<bool> given;
    auto take = [&]() -> Task<void> {
      uint8_t buf[4];
      taken = co_await reading.Take(buf);
    };
    auto give = [&]() -> Task<void> { given = co_await giving.Give(Bytes("xyz")); };
    Spawn(co_await asio::this_coro::executor, std::move(take));
    Spawn(co_await asio::this_coro::executor, std::move(give));
    co_await testing::Sleep(5ms);
    reading.Close();
    giving.Close();
    co_await Until([&] { return taken && given; });
    CO_ASSERT_FALSE(*taken);
    EXPECT_TRUE(taken->error().Same(ErrClosedPipe()));
    EXPECT_FALSE(*given);
    // Closed: both fail at once from here on.
    EXPECT_FALSE(co_await reading.Give(Bytes("later")));
    uint8_t buf[4];
    auto n = co_await giving.Take(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Same(ErrClosedPipe()));
  }());
}

TEST(AnyTLSHandoff, ReadDeadlineAndCancellation) {
  asio::io_context io;
  Handoff h;
  RunTask(io, [&]() -> Task<void> {
    uint8_t buf[8];
    // A deadline ahead times the parked read out; one in the past fails it at once.
    const auto start = net::Clock::now();
    h.SetReadDeadline(net::DeadlineAfter(40ms));
    auto n = co_await h.Take(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrTimeout()));
    EXPECT_GE(net::Clock::now() - start, 40ms);
    n = co_await h.Take(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrTimeout()));
    // A deadline set while the reader waits wakes it.
    h.SetReadDeadline(net::kNoDeadline);
    auto expire = [&]() -> Task<void> {
      co_await testing::Sleep(5ms);
      h.SetReadDeadline(net::Clock::now());
    };
    Spawn(co_await asio::this_coro::executor, std::move(expire));
    n = co_await h.Take(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrTimeout()));
    h.SetReadDeadline(net::kNoDeadline);
    // A read cancelled by a race it lost takes nothing: the bytes go to the next read.
    auto raced = co_await (h.Take(buf) || testing::Sleep(5ms));
    EXPECT_EQ(raced.index(), 1u);
    bool given = false;
    auto give = [&]() -> Task<void> { given = co_await h.Give(Bytes("kept")); };
    Spawn(co_await asio::this_coro::executor, std::move(give));
    n = co_await h.Take(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "kept");
    co_await Until([&] { return given; });
  }());
}

buf::IOBuffer BufferOf(std::string_view text) {
  buf::IOBuffer b = buf::NewSize(text.size());
  b.WriteString(text);
  return b;
}

// A buffer offered by the loop reaches a buffer reader as the same storage, whichever side
// comes first, also after a byte reader copied part of it out; bytes offered as a view reach a
// buffer reader in a buffer of their own, and a buffer reaches a byte reader by copy.
TEST(AnyTLSHandoff, BuffersPassTheirStorage) {
  asio::io_context io;
  Handoff h;
  RunTask(io, [&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (bool readerFirst : {true, false}) {
      SCOPED_TRACE(readerFirst ? "reader first" : "loop first");
      buf::IOBuffer offered = BufferOf("abcdef");
      const uint8_t* storage = offered.Bytes().data();
      std::optional<bool> given;
      auto give = [&, b = std::move(offered)]() mutable -> Task<void> {
        given = co_await h.Give(std::move(b));
      };
      if (!readerFirst) Spawn(executor, std::move(give));
      std::optional<Result<buf::IOBuffer>> taken;
      auto take = [&]() -> Task<void> { taken = co_await h.TakeBuffer(); };
      Spawn(executor, std::move(take));
      if (readerFirst) {
        co_await testing::Sleep(5ms);  // lets the reader park; the result holds either way
        Spawn(executor, std::move(give));
      }
      co_await Until([&] { return taken && given; });
      CO_ASSERT_TRUE(*taken);
      EXPECT_EQ(Text((*taken)->Bytes()), "abcdef");
      EXPECT_EQ((*taken)->Bytes().data(), storage);
      EXPECT_TRUE(*given);
    }

    // Part copied out by a byte reader, the rest taken as it is.
    buf::IOBuffer offered = BufferOf("0123456789");
    const uint8_t* storage = offered.Bytes().data();
    bool given = false;
    auto give = [&, b = std::move(offered)]() mutable -> Task<void> {
      given = co_await h.Give(std::move(b));
    };
    Spawn(executor, std::move(give));
    uint8_t small[4];
    auto n = co_await h.Take(small);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({small, *n}), "0123");
    auto rest = co_await h.TakeBuffer();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(Text(rest->Bytes()), "456789");
    EXPECT_EQ(rest->Bytes().data(), storage + 4);
    co_await Until([&] { return given; });

    // A view to a buffer reader; a buffer to a byte reader with less room than it holds.
    auto view = [&]() -> Task<void> { EXPECT_TRUE(co_await h.Give(Bytes("xyz"))); };
    Spawn(executor, std::move(view));
    auto copied = co_await h.TakeBuffer();
    CO_ASSERT_TRUE(copied);
    EXPECT_EQ(Text(copied->Bytes()), "xyz");
    given = false;
    auto big = [&]() -> Task<void> { given = co_await h.Give(BufferOf("abcdefgh")); };
    Spawn(executor, std::move(big));
    n = co_await h.Take(small);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({small, *n}), "abcd");
    rest = co_await h.TakeBuffer();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(Text(rest->Bytes()), "efgh");
    co_await Until([&] { return given; });

    // A buffer reader fails as a byte reader does: past its deadline, once closed.
    h.SetReadDeadline(net::DeadlineAfter(20ms));
    auto late = co_await h.TakeBuffer();
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrTimeout()));
    h.SetReadDeadline(net::kNoDeadline);
    auto close = [&]() -> Task<void> {
      co_await testing::Sleep(5ms);
      h.Close();
    };
    Spawn(executor, std::move(close));
    late = co_await h.TakeBuffer();
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Same(ErrClosedPipe()));
  }());
}

// The loop and the reader on two threads, the reader's buffer sizes against the loop's
// pieces in every relation: byte-exact, in order. Mixed: the loop offers every other piece as
// a buffer, and every third read takes a buffer.
void RunAcrossThreads(bool mixed) {
  Handoff h;
  std::vector<uint8_t> payload(4 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + i / 7);
  std::thread loop([&] {
    asio::io_context io;
    RunTask(io, [&]() -> Task<void> {
      size_t piece = 1;
      for (size_t off = 0, index = 0; off < payload.size(); off += piece, ++index) {
        piece = std::min<size_t>(1 + (off * 7919) % 20000, payload.size() - off);
        std::span<const uint8_t> bytes(payload.data() + off, piece);
        if (mixed && index % 2 == 1) {
          buf::IOBuffer b = buf::NewSize(piece);
          b.Write(bytes);
          EXPECT_TRUE(co_await h.Give(std::move(b)));
        } else {
          EXPECT_TRUE(co_await h.Give(bytes));
        }
      }
      h.Close();
    }());
  });
  std::vector<uint8_t> got;
  asio::io_context io;
  RunTask(io, [&]() -> Task<void> {
    std::vector<uint8_t> buf(16384);
    for (size_t round = 0;; ++round) {
      Result<size_t> n = size_t{0};
      if (mixed && round % 3 == 2) {
        auto b = co_await h.TakeBuffer();
        if (b) {
          got.insert(got.end(), b->Bytes().begin(), b->Bytes().end());
          n = b->Len();
        } else {
          n = Fail(b.error());
        }
      } else {
        const size_t size = 1 + (round * 104729) % buf.size();
        n = co_await h.Take({buf.data(), size});
        if (n) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      if (!n) {
        EXPECT_TRUE(n.error().Same(ErrClosedPipe()));
        break;
      }
    }
  }());
  loop.join();
  EXPECT_EQ(got, payload);
}

TEST(AnyTLSHandoff, AcrossThreads) {
  RunAcrossThreads(false);
}

TEST(AnyTLSHandoff, AcrossThreadsWithBuffers) {
  RunAcrossThreads(true);
}

}  // namespace
}  // namespace tessik::anytls::handoff_test
