#include "common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/copy.h"
#include "common/net/deadline/deadline.h"
#include "testing/netbuf_test_util.h"

namespace tessik::deadline {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;
using testing::Sleep;
using testing::Text;
using testing::Until;
namespace asio = boost::asio;

TEST(Pipe, WriteWaitsForEveryRead) {
  asio::io_context io;
  auto [a, b] = Pipe();
  std::vector<size_t> sizes;
  int reads_before_write_returned = -1;
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto n = co_await a->Write(Bytes("0123456789"));
          EXPECT_TRUE(n);
          if (n) {
            EXPECT_EQ(*n, 10u);
          }
          reads_before_write_returned = static_cast<int>(sizes.size());
        },
        asio::detached);
    std::string got;
    while (got.size() < 10) {
      uint8_t buf[4];
      auto n = co_await b->Read(buf);
      CO_ASSERT_TRUE(n);
      sizes.push_back(*n);
      got += Text({buf, *n});
      co_await Sleep(1ms);
    }
    EXPECT_EQ(got, "0123456789");
  }());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(reads_before_write_returned, 3);
}

TEST(Pipe, ReadDeadlineAndReuse) {
  asio::io_context io;
  auto [a, b] = Pipe();
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto start = net::Clock::now();
    CO_ASSERT_TRUE(b->SetReadDeadline(net::DeadlineAfter(50ms)));
    uint8_t buf[8];
    auto r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_GE(net::Clock::now() - start, 50ms);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_EQ(r.error().Text(), "read pipe: i/o timeout");
    CO_ASSERT_TRUE(b->SetReadDeadline(net::kNoDeadline));
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await a->Write(Bytes("hi"))); },
        asio::detached);
    auto n = co_await b->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "hi");
  }());
}

TEST(Pipe, WriteDeadlineReportsWhatWasTaken) {
  asio::io_context io;
  auto [a, b] = Pipe();
  auto* writer = static_cast<PipeEnd*>(a.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    // The deadline comes once the reader has taken its part, however late that runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          uint8_t buf[4];
          EXPECT_TRUE(co_await b->Read(buf));
          EXPECT_TRUE(a->SetWriteDeadline(net::DeadlineAfter(20ms)));
        },
        asio::detached);
    auto r = co_await writer->WritePartial(Bytes("0123456789"));
    EXPECT_EQ(r.n, 4u);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(Is(*r.err, ErrTimeout()));
    EXPECT_EQ(r.err->Text(), "write pipe: i/o timeout");
    // Still past: a plain Write fails at once.
    auto again = co_await a->Write(Bytes("x"));
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrTimeout()));
  }());
}

TEST(Pipe, CloseWakesBothDirections) {
  asio::io_context io;
  auto [a, b] = Pipe();
  auto* b_end = static_cast<PipeEnd*>(b.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    std::optional<Result<size_t>> read_result;
    std::optional<PipeEnd::PartialWrite> write_result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          uint8_t buf[4];
          read_result = co_await b->Read(buf);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          write_result = co_await b_end->WritePartial(Bytes("abc"));
        },
        asio::detached);
    co_await Sleep(10ms);
    EXPECT_TRUE(a->Close());
    co_await Until([&] { return read_result && write_result; });
    CO_ASSERT_TRUE(read_result.has_value() && write_result.has_value());
    CO_ASSERT_FALSE(*read_result);
    EXPECT_TRUE(read_result->error().Same(ErrEOF()));
    EXPECT_EQ(write_result->n, 0u);
    CO_ASSERT_TRUE(write_result->err.has_value());
    EXPECT_TRUE(write_result->err->Same(ErrClosedPipe()));
    EXPECT_TRUE(a->Close());  // again: no error
    uint8_t buf[1];
    auto own = co_await a->Read(buf);
    CO_ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().Same(ErrClosedPipe()));
    EXPECT_TRUE(b->SetReadDeadline(net::kNoDeadline).error().Same(ErrClosedPipe()));
    EXPECT_TRUE(a->SetDeadline(net::kNoDeadline).error().Same(ErrClosedPipe()));
  }());
}

TEST(Pipe, AddressesAndZeroWrite) {
  asio::io_context io;
  auto [a, b] = Pipe();
  for (auto* end : {a.get(), b.get()}) {
    EXPECT_EQ(end->LocalAddr().Network(), "pipe");
    EXPECT_EQ(end->LocalAddr().String(), "pipe");
    EXPECT_EQ(end->RemoteAddr().String(), "pipe");
  }
  EXPECT_TRUE(IsPipe(a.get()));
  RunTask(io, [&]() -> asio::awaitable<void> {
    bool written = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto n = co_await a->Write({});
          written = n.has_value() && *n == 0;
        },
        asio::detached);
    uint8_t buf[4];
    auto n = co_await b->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    co_await Until([&] { return written; });
    EXPECT_TRUE(written);
  }());
}

TEST(Pipe, ReadWaiterRoom) {
  asio::io_context io;
  auto [a, b] = Pipe();
  auto* waiter = dynamic_cast<net::StreamReadWaiter*>(b.get());
  ASSERT_NE(waiter, nullptr);
  EXPECT_FALSE(
      waiter->InitializeReadWaiter({.front_headroom = 16, .rear_headroom = 8, .mtu = 1500}));
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await a->Write(Bytes("payload"))); },
        asio::detached);
    auto r = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->Start(), 16u);
    EXPECT_EQ(Text(r->Bytes()), "payload");
    EXPECT_EQ(r->Cap(), 1500u + 16 + 8);  // the rear room is usable again
    waiter->InitializeReadWaiter({});
    std::vector<uint8_t> big(40000, 'z');
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await a->Write(big)); },
        asio::detached);
    auto first = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->Len(), 32768u);
    auto rest = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(rest->Len(), 40000u - 32768u);
  }());
}

// Writer and reader on different threads, through the stream copy (read waiter path).
TEST(Pipe, CopyAcrossThreads) {
  auto [a, b] = Pipe();
  auto [c, d] = Pipe();
  std::vector<uint8_t> payload(1 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  std::thread writer([&] {
    asio::io_context io;
    RunTask(io, [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < payload.size(); off += 10000) {
        size_t n = std::min<size_t>(10000, payload.size() - off);
        EXPECT_TRUE(co_await a->Write({payload.data() + off, n}));
      }
      EXPECT_TRUE(a->Close());
    }());
  });
  std::thread copier([&] {
    asio::io_context io;
    RunTask(io, [&]() -> asio::awaitable<void> {
      auto n = co_await net::Copy(*c, *b);
      EXPECT_TRUE(n);
      if (n) {
        EXPECT_EQ(*n, static_cast<int64_t>(payload.size()));
      }
      EXPECT_TRUE(c->Close());
    }());
  });
  std::vector<uint8_t> got;
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(50000);
    for (;;) {
      auto n = co_await d->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Same(ErrEOF()));
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }());
  writer.join();
  copier.join();
  EXPECT_EQ(got, payload);
}

}  // namespace
}  // namespace tessik::deadline
