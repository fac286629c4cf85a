#include "common/net/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <random>
#include <thread>

#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/net/stream_wrappers.h"
#include "common/pool/alloc.h"
#include "common/worker_context.h"
#include "testing/netbuf_test_util.h"
#include "testing/tcp_segments.h"

namespace tessik::net {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;
namespace asio = boost::asio;

// A transparent wrapper with byte counters, like the statistics tracker.
class CountingConn : public ConnWrapper, public ByteCounter {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) read += *n;
    co_return n;
  }
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }
  size_t read = 0;
  size_t written = 0;
};

// Holds bytes received out of band; opaque until they are handed over.
class HoldingConn : public ConnWrapper {
 public:
  HoldingConn(std::unique_ptr<Conn> inner, std::string held)
      : ConnWrapper(std::move(inner)), held_(std::move(held)) {}
  bool ReaderReplaceable() const override { return held_.empty(); }
  bool WriterReplaceable() const override { return true; }
  buf::IOBuffer ReadCached() override {
    if (held_.empty()) return {};
    buf::IOBuffer b = buf::NewSize(held_.size());
    b.WriteString(held_);
    held_.clear();
    return b;
  }

 private:
  std::string held_;
};

// A read waiter over a socket that, like the Shadowsocks reader, hands its consumer the socket's
// wait while it holds nothing, and reads only once that wait is over.
class IdleWaitingConn : public ConnWrapper, public StreamReadWaiter {
 public:
  explicit IdleWaitingConn(std::unique_ptr<TcpConn> inner)
      : ConnWrapper(std::move(inner)), socket_(static_cast<TcpConn&>(*inner_)) {}
  bool InitializeReadWaiter(const ReadWaitOptions&) override { return false; }
  std::optional<Awaitable<Status>> WaitIdle() override {
    ++idleWaits;
    waited = true;
    return socket_.WaitReadable();
  }
  Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override {
    if (!waited) ++readsUnwaited;
    waited = false;
    buf::IOBuffer b = buf::NewSize(4096);
    if (auto s = co_await inner_->ReadBuffer(b); !s) co_return Fail(s.error());
    co_return b;
  }
  int idleWaits = 0;
  int readsUnwaited = 0;

 private:
  TcpConn& socket_;
  bool waited = false;
};

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Writes `payload` to `client` on a task of its own, then half-closes it.
void WriteAllAndEnd(asio::io_context& io, TcpConn& client, const std::vector<uint8_t>& payload) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client.Write(payload));
        EXPECT_TRUE(client.CloseWrite());
      },
      asio::detached);
}

struct CopyCase {
  const char* name;
  bool splice;
  bool memory = false;  // between plain sockets, through a block of memory
  bool start = false;   // the same for the first bytes alone
};

CopyOptions OptionsOf(const CopyCase& c) {
  return {
      .allow_splice = c.splice, .copy_through_memory = c.memory, .start_through_memory = c.start};
}

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, MovesEverythingAndCountsAroundWrappers) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  auto src = std::make_unique<HoldingConn>(std::make_unique<CountingConn>(std::move(in)), "head:");
  auto* counter_src = static_cast<CountingConn*>(src->UpstreamConn());
  auto dst = std::make_unique<CountingConn>(std::move(out));
  const auto payload = RandomBytes(1 << 20);
  std::string received;
  RunTask(io, [&]() -> asio::awaitable<void> {
    WriteAllAndEnd(io, *client, payload);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(70000);
          for (;;) {
            auto n = co_await server->Read(buf);
            if (!n) {
              EXPECT_TRUE(Is(n.error(), ErrEOF()));
              break;
            }
            received.append(reinterpret_cast<char*>(buf.data()), *n);
          }
        },
        asio::detached);
    auto n = co_await Copy(*dst, *src, OptionsOf(GetParam()));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(payload.size() + 5));
    EXPECT_TRUE(FindWriteCloser(dst.get())->CloseWrite());
  }());
  ASSERT_EQ(received.size(), payload.size() + 5);
  EXPECT_EQ(received.substr(0, 5), "head:");
  EXPECT_EQ(0, std::memcmp(received.data() + 5, payload.data(), payload.size()));
  // The held bytes sat above the counting layer, so it never saw them.
  EXPECT_EQ(counter_src->read, payload.size());
  EXPECT_EQ(dst->written, payload.size() + 5);
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyTest,
                         ::testing::Values(CopyCase{"splice", true}, CopyCase{"buffered", false},
                                           CopyCase{"memory", true, true},
                                           CopyCase{"memory_at_start", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes a reader in front of the source still holds (what a listener read first, what a sniffer
// peeked at) go out first; once they have, the reader's block goes back, so that a relay that
// then idles holds no buffer for them.
TEST_P(CopyTest, HandedOverBytesLeaveNoReaderBlockHeld) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  auto src = BufferedConn::New(std::move(in));
  auto* buffered = static_cast<BufferedConn*>(src.get());
  ASSERT_TRUE(buffered->AppendData(Bytes("first:")));
  std::weak_ptr<BufReader> reader = buffered->Reader();
  RunTask(io, [&]() -> asio::awaitable<void> {
    std::optional<Result<int64_t>> copied;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          copied = co_await Copy(*out, *src, OptionsOf(GetParam()));
        },
        asio::detached);
    std::array<uint8_t, 64> buf{};
    std::string got;
    while (got.size() < 6) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // A byte from the socket behind them: the copy has left the held bytes behind and waits.
    CO_ASSERT_TRUE(co_await client->Write(Bytes("x")));
    while (got.size() < 7) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "first:x");
    EXPECT_FALSE(copied.has_value());
    auto still = reader.lock();
    EXPECT_TRUE(still == nullptr || !still->HoldsBuffer());
    EXPECT_TRUE(client->CloseWrite());
    while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
    CO_ASSERT_TRUE(*copied);
    EXPECT_EQ(**copied, 7);
  }());
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Narrows the way from `sender` to `receiver` (both ends of one connection) to about `bytes`
// of socket buffer, so that the destination sets the pace.
void NarrowBuffers(TcpConn& sender, TcpConn& receiver, int bytes) {
  ::setsockopt(sender.NativeHandle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  ::setsockopt(receiver.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// Runs `body` on a thread of its own, whose splice pipe pool starts empty.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST_P(CopyTest, WriteErrorEndsTheCopy) {
  OnFreshThread([options = OptionsOf(GetParam())] {
    asio::io_context io;
    auto [client, in] = testing::TcpConnPair(io);
    auto [out, server] = testing::TcpConnPair(io);
    RunTask(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(out->Close());
      EXPECT_TRUE(co_await client->Write(Bytes("data")));
      const size_t fds = OpenDescriptors();
      auto n = co_await Copy(*out, *in, options);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), ErrNetClosing()));
      // A pipe that still held the bytes is closed, never handed to another relay.
      EXPECT_EQ(detail::PooledSplicePipes(), 0u);
      EXPECT_EQ(OpenDescriptors(), fds);
    }());
  });
}

TEST(Copy, SplicePipeTakenOnFirstBytesAndPooledAfter) {
  OnFreshThread([] {
    asio::io_context io;
    auto [client, in] = testing::TcpConnPair(io);
    auto [out, server] = testing::TcpConnPair(io);
    RunTask(io, [&]() -> asio::awaitable<void> {
      const size_t fds = OpenDescriptors();
      std::optional<Result<int64_t>> copied;
      auto copy = [&]() -> asio::awaitable<void> { copied = co_await Copy(*out, *in); };
      asio::co_spawn(io, copy, asio::detached);
      for (int i = 0; i < 4; ++i) co_await asio::post(io, asio::use_awaitable);
      // Idle: the copy waits on the socket alone.
      EXPECT_FALSE(copied.has_value());
      EXPECT_EQ(OpenDescriptors(), fds);

      EXPECT_TRUE(co_await client->Write(Bytes("hello")));
      EXPECT_TRUE(client->CloseWrite());
      std::array<uint8_t, 16> got{};
      auto n = co_await server->Read(got);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(*n)), "hello");
      while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
      CO_ASSERT_TRUE(copied->has_value());
      EXPECT_EQ(**copied, 5);
      // The emptied pipe waits in the worker's pool for the next relay, which takes it.
      EXPECT_EQ(detail::PooledSplicePipes(), 1u);
      EXPECT_EQ(OpenDescriptors(), fds + 2);
      auto [client2, in2] = testing::TcpConnPair(io);
      auto [out2, server2] = testing::TcpConnPair(io);
      EXPECT_TRUE(co_await client2->Write(Bytes("again")));
      EXPECT_TRUE(client2->CloseWrite());
      auto again = co_await Copy(*out2, *in2);
      CO_ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, 5);
      EXPECT_EQ(detail::PooledSplicePipes(), 1u);
    }());
  });
}

// With a pipe in the pool, the relay splices before it waits: an idle relay finds nothing,
// gives the pipe back and waits without asking the socket again. Bytes that come in pieces
// while it waits (and at the moment it gives up the pipe) must all wake it, in order, and the
// client's half-close still ends the copy.
TEST(Copy, PooledPipeRelayWakesForEveryPieceAfterIdling) {
  // Alike when the first pieces go through memory and only the later ones are spliced.
  for (CopyOptions options : {CopyOptions{}, CopyOptions{.start_through_memory = true}}) {
    SCOPED_TRACE(options.start_through_memory ? "start through memory" : "spliced");
    OnFreshThread([options] {
      asio::io_context io;
      RunTask(io, [&]() -> asio::awaitable<void> {
        {
          // A first relay leaves its emptied pipe in this worker's pool.
          auto [client, in] = testing::TcpConnPair(io);
          auto [out, server] = testing::TcpConnPair(io);
          EXPECT_TRUE(co_await client->Write(Bytes("x")));
          EXPECT_TRUE(client->CloseWrite());
          auto first = co_await Copy(*out, *in);
          CO_ASSERT_TRUE(first.has_value());
        }
        CO_ASSERT_TRUE(detail::PooledSplicePipes() == 1u);
        auto [client, in] = testing::TcpConnPair(io);
        auto [out, server] = testing::TcpConnPair(io);
        const size_t fds = OpenDescriptors();
        std::optional<Result<int64_t>> copied;
        auto copy = [&]() -> asio::awaitable<void> { copied = co_await Copy(*out, *in, options); };
        asio::co_spawn(io, copy, asio::detached);
        const std::vector<std::string> pieces = {"one", "two-", "three--", std::string(70000, 'z')};
        std::string want;
        std::string got;
        std::array<uint8_t, 4096> buf{};
        for (const auto& piece : pieces) {
          // Idle between pieces: no pipe held beyond the pooled one.
          for (int i = 0; i < 4; ++i) co_await asio::post(io, asio::use_awaitable);
          EXPECT_FALSE(copied.has_value());
          EXPECT_EQ(OpenDescriptors(), fds);
          EXPECT_TRUE(co_await client->Write(Bytes(piece)));
          want += piece;
          while (got.size() < want.size()) {
            auto n = co_await server->Read(buf);
            CO_ASSERT_TRUE(n.has_value());
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
        }
        EXPECT_EQ(got, want);
        EXPECT_TRUE(client->CloseWrite());
        while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
        CO_ASSERT_TRUE(copied->has_value());
        EXPECT_EQ(**copied, static_cast<int64_t>(want.size()));
        EXPECT_EQ(detail::PooledSplicePipes(), 1u);
      }());
    });
  }
}

// A short answer with the source's end already behind it, copied for a caller that half-closes
// at the end: the answer and the FIN leave in one segment. What came before a reset still goes
// out, and the copy still reports the reset (the kernel reports it to one read only).
TEST(Copy, ShortAnswerBeforeTheEndLeavesWithTheFin) {
  struct Case {
    const char* name;
    bool reset;
    bool memory;
  };
  for (const Case& c :
       {Case{"end", false, false}, Case{"reset", true, false},
        Case{"end through memory", false, true}, Case{"reset through memory", true, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client, in] = testing::TcpConnPair(io);
    auto [out, server] = testing::TcpConnPair(io);
    RunTask(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client->Write(Bytes("answer")));
      if (c.reset) {
        linger abort{1, 0};
        ::setsockopt(client->NativeHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        EXPECT_TRUE(client->Close());
      } else {
        EXPECT_TRUE(client->CloseWrite());
      }
      const uint32_t before = testing::SegmentsOf(out->NativeHandle()).out;
      auto n = co_await Copy(*out, *in,
                             {.closes_destination_at_end = true, .copy_through_memory = c.memory});
      if (c.reset) {
        EXPECT_FALSE(n);
      } else {
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 6);
      }
      EXPECT_TRUE(out->CloseWrite());
      if (!c.reset) {
        EXPECT_EQ(testing::SegmentsOf(out->NativeHandle()).out - before, 1u);
      }
      std::string got;
      std::array<uint8_t, 64> buf{};
      for (;;) {
        auto r = co_await server->Read(buf);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), ErrEOF()));
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      EXPECT_EQ(got, "answer");
    }());
  }
}

// Through memory, what a full destination cannot take waits in a pipe rather than in the block,
// and comes out in order once the receiver reads again; the counts stay exact and the pipe goes
// back to the worker's pool.
// Reads `size` bytes from `conn` in reads of `piece` bytes at most; fewer when it fails.
asio::awaitable<std::string> ReceiveAll(TcpConn& conn, size_t size, size_t piece) {
  std::string received;
  std::vector<uint8_t> buf(piece);
  while (received.size() < size) {
    auto n = co_await conn.Read(buf);
    if (!n) break;
    received.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return received;
}

TEST(Copy, ThroughMemoryParksWhatAFullDestinationCannotTake) {
  OnFreshThread([] {
    asio::io_context io;
    auto [client, in] = testing::TcpConnPair(io);
    auto [out, server] = testing::TcpConnPair(io);
    // A narrow send buffer fills at once. The receive buffer still holds a few segments: one
    // narrower than a segment would have the rest sent in dribbles, one per tick of the kernel's
    // probe timer.
    NarrowBuffers(*out, *server, 4096);
    const int room = 256 << 10;
    ::setsockopt(server->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    auto src = std::make_unique<CountingConn>(std::move(in));
    auto dst = std::make_unique<CountingConn>(std::move(out));
    const auto payload = RandomBytes(1 << 20);
    RunTask(io, [&]() -> asio::awaitable<void> {
      const size_t fds = OpenDescriptors();
      WriteAllAndEnd(io, *client, payload);
      std::optional<Result<int64_t>> copied;
      auto copy = [&]() -> asio::awaitable<void> {
        copied = co_await Copy(*dst, *src, {.copy_through_memory = true});
      };
      asio::co_spawn(io, copy, asio::detached);
      // Nobody reads yet: the destination fills and the copy parks the rest of its block.
      for (int i = 0; i < 20000 && OpenDescriptors() == fds; ++i) {
        co_await asio::post(io, asio::use_awaitable);
      }
      EXPECT_EQ(OpenDescriptors(), fds + 2);
      EXPECT_FALSE(copied.has_value());
      const std::string received = co_await ReceiveAll(*server, payload.size(), 70000);
      CO_ASSERT_TRUE(received.size() == payload.size());
      while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
      CO_ASSERT_TRUE(copied->has_value());
      EXPECT_EQ(**copied, static_cast<int64_t>(payload.size()));
      EXPECT_EQ(0, std::memcmp(received.data(), payload.data(), payload.size()));
      EXPECT_EQ(src->read, payload.size());
      EXPECT_EQ(dst->written, payload.size());
      EXPECT_EQ(detail::PooledSplicePipes(), 1u);
    }());
  });
}

// The buffered copy reads a plain socket without waiting while it has bytes: a destination that
// fills mid-chunk still gets every byte in order, and the source's read deadline and the
// destination's write deadline still end the copy.
TEST(Copy, BufferedBetweenSocketsKeepsOrderAndDeadlines) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  NarrowBuffers(*out, *server, 4096);
  const auto payload = RandomBytes(1 << 20);
  RunTask(io, [&]() -> asio::awaitable<void> {
    WriteAllAndEnd(io, *client, payload);
    std::optional<Result<int64_t>> copied;
    auto copy = [&]() -> asio::awaitable<void> {
      copied = co_await Copy(*out, *in, {.allow_splice = false});
    };
    asio::co_spawn(io, copy, asio::detached);
    // Nobody reads yet: the destination fills and the copy waits with a chunk partly sent.
    for (int i = 0; i < 2000; ++i) co_await asio::post(io, asio::use_awaitable);
    EXPECT_FALSE(copied.has_value());
    // Small reads: the copy finds room for part of a chunk at a time.
    const std::string received = co_await ReceiveAll(*server, payload.size(), 3000);
    CO_ASSERT_TRUE(received.size() == payload.size());
    while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
    CO_ASSERT_TRUE(copied->has_value());
    EXPECT_EQ(**copied, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(0, std::memcmp(received.data(), payload.data(), payload.size()));

    // A write deadline that has passed: the chunk is not sent, and the copy fails with it.
    auto [client2, in2] = testing::TcpConnPair(io);
    auto [out2, server2] = testing::TcpConnPair(io);
    CO_ASSERT_TRUE(out2->SetWriteDeadline(DeadlineAfter(-1ms)));
    CO_ASSERT_TRUE(co_await client2->Write(Bytes("late")));
    auto late = co_await Copy(*out2, *in2, {.allow_splice = false});
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrTimeout())) << late.error().Text();
    std::array<uint8_t, 16> buf{};
    auto nothing = server2->ReadNow(buf);
    CO_ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);

    // A source that falls silent past its read deadline, after a first chunk went through.
    auto [client3, in3] = testing::TcpConnPair(io);
    auto [out3, server3] = testing::TcpConnPair(io);
    CO_ASSERT_TRUE(co_await client3->Write(Bytes("early")));
    CO_ASSERT_TRUE(in3->SetReadDeadline(DeadlineAfter(100ms)));
    const auto start = Clock::now();
    auto silent = co_await Copy(*out3, *in3, {.allow_splice = false});
    CO_ASSERT_FALSE(silent);
    EXPECT_TRUE(Is(silent.error(), ErrTimeout())) << silent.error().Text();
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(co_await ReceiveAll(*server3, 5, 64), "early");
  }());
}

std::string CongestionControl(const TcpConn& conn) {
  std::array<char, 32> name{};
  socklen_t len = name.size();
  ::getsockopt(conn.NativeHandle(), IPPROTO_TCP, TCP_CONGESTION, name.data(), &len);
  return std::string(name.data(), strnlen(name.data(), len));
}

int UnsentBound(const TcpConn& conn) {
  int bound = -1;
  socklen_t len = sizeof(bound);
  ::getsockopt(conn.NativeHandle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, &len);
  return bound;
}

// Peers on this host count as far for the length of a test.
class ScopedFarPeers {
 public:
  ScopedFarPeers() : previous_(detail::SetNearRoundTrip(std::chrono::microseconds(0))) {}
  ~ScopedFarPeers() { detail::SetNearRoundTrip(previous_); }
  ScopedFarPeers(const ScopedFarPeers&) = delete;
  ScopedFarPeers& operator=(const ScopedFarPeers&) = delete;

 private:
  std::chrono::microseconds previous_;
};

// A far destination that takes what it is given is left as it is, and so is one that refuses with
// little queued (a young connection's buffer). One that refuses with megabytes queued, once it
// has drained what it held then, holds at most the bound unsent (and one segment the kernel takes
// whole past it) while its receiver reads nothing: the rest waits on our side. A near one holds at
// most the near bound from the copy's first bulk bytes on, however large its buffer, and, being
// on this host, is no longer paced. When the receiver reads again every byte arrives once and in
// order.
TEST(Copy, FullDestinationHoldsOnlyBoundedUnsentBytes) {
  struct Case {
    const char* name;
    CopyOptions options;
    int room;  // the destination's send buffer asked for
    bool near = false;
  };
  const Case cases[] = {{"spliced", {}, 4 << 20},
                        {"through memory", {.copy_through_memory = true}, 4 << 20},
                        {"shallow", {}, 64 << 10},
                        {"near, spliced", {}, 4 << 20, true},
                        {"near, through memory", {.copy_through_memory = true}, 4 << 20, true}};
  const auto payload = RandomBytes(24 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedFarPeers> far;
    if (!c.near) far.emplace();
    OnFreshThread([&, options = c.options, room = c.room, near = c.near]() mutable {
      asio::io_context io;
      auto [client, in] = testing::TcpConnPair(io);
      auto [out, server] = testing::TcpConnPair(io);
      // Room for megabytes unsent, where the system allows it, so that the bound shows.
      if (::setsockopt(out->NativeHandle(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0) {
        ::setsockopt(out->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
      }
      socklen_t len = sizeof(room);
      ::getsockopt(out->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &room, &len);
      const TcpConn& dst_socket = *out;
      auto src = std::make_unique<CountingConn>(std::move(in));
      auto dst = std::make_unique<CountingConn>(std::move(out));
      RunTask(io, [&]() -> asio::awaitable<void> {
        std::optional<Result<int64_t>> copied;
        auto copy = [&]() -> asio::awaitable<void> { copied = co_await Copy(*dst, *src, options); };
        asio::co_spawn(io, copy, asio::detached);
        CO_ASSERT_TRUE(co_await client->Write(Bytes("hello")));
        std::array<uint8_t, 16> hello{};
        auto n = co_await server->Read(hello);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 5u);
        EXPECT_EQ(UnsentBound(dst_socket), 0);
        const std::string system_congestion_control = CongestionControl(dst_socket);

        WriteAllAndEnd(io, *client, payload);
        // Until the copy stops moving: the destination refused, nobody reads.
        auto until_stalled = [&]() -> asio::awaitable<void> {
          size_t moved = dst->written;
          for (int still = 0, i = 0; still < 2000 && i < 1000000; ++i) {
            co_await asio::post(io, asio::use_awaitable);
            still = dst->written == moved ? still + 1 : 0;
            moved = dst->written;
          }
        };
        std::string received;
        std::vector<uint8_t> buf(1 << 16);
        auto receive = [&](size_t upto) -> asio::awaitable<void> {
          while (received.size() < upto) {
            auto r = co_await server->Read(
                std::span(buf).first(std::min(buf.size(), upto - received.size())));
            if (!r) co_return;
            received.append(reinterpret_cast<char*>(buf.data()), *r);
          }
        };
        co_await until_stalled();
        EXPECT_LT(dst->written, payload.size());
        // A queue that cannot grow deep never shows a far receiver falling behind.
        const bool deep = room >= (2 << 20);
        const int limit = near ? detail::NearUnsentLimitBytes() : detail::UnsentLimitBytes();
        EXPECT_EQ(UnsentBound(dst_socket), near || deep ? limit : 0);
        // A loopback peer is on this host: once near, it is not paced.
        EXPECT_EQ(CongestionControl(dst_socket), near ? "reno" : system_congestion_control);
        const auto unsent_within_bound = [&] {
          if (limit > 0 && (near || deep)) {
            EXPECT_LE(testing::SegmentsOf(dst_socket.NativeHandle()).unsent,
                      static_cast<uint32_t>(limit) + (128u << 10));
          }
        };
        if (near) unsent_within_bound();
        // More than it held when it refused: what it holds now came under the bound.
        co_await receive(payload.size() / 2);
        co_await until_stalled();
        EXPECT_LT(dst->written, payload.size());
        unsent_within_bound();
        co_await receive(payload.size());
        CO_ASSERT_TRUE(received.size() == payload.size());
        EXPECT_EQ(0, std::memcmp(received.data(), payload.data(), payload.size()));
        while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
        CO_ASSERT_TRUE(copied->has_value());
        EXPECT_EQ(**copied, static_cast<int64_t>(payload.size() + 5));
        EXPECT_EQ(dst->written, payload.size() + 5);
      }());
    });
  }
}

// Growth settings for the length of a test; the previous ones come back after it.
class ScopedPipeGrowth {
 public:
  explicit ScopedPipeGrowth(detail::SplicePipeGrowth growth)
      : previous_(detail::SetSplicePipeGrowth(growth)) {}
  ~ScopedPipeGrowth() { detail::SetSplicePipeGrowth(previous_); }

 private:
  detail::SplicePipeGrowth previous_;
};

constexpr size_t kGrownPipe = 262144;
constexpr size_t kGrownPages = kGrownPipe / 4096;

// The pipes this process holds open: the largest (none may stay grown once its copy is over)
// and the bytes waiting in them.
struct Pipes {
  size_t largest = 0;
  size_t bytes = 0;
};
Pipes PipesNow() {
  Pipes pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("pipe:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size > 0) pipes.largest = std::max(pipes.largest, static_cast<size_t>(size));
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
      pipes.bytes += static_cast<size_t>(queued);
  }
  return pipes;
}

// Sends the start of `payload` to `client` as far as the connection takes it now, so that a
// copy starts on a long burst, as a bulk sender's does; returns the bytes sent.
size_t Prefill(TcpConn& client, std::span<const uint8_t> payload) {
  size_t sent = 0;
  while (sent < payload.size()) {
    ssize_t n = ::send(client.NativeHandle(), payload.data() + sent,
                       std::min<size_t>(payload.size() - sent, 1 << 20), MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Prefills, then writes the rest on a task of its own and half-closes.
void PrefillAndEnd(asio::io_context& io, TcpConn& client, std::span<const uint8_t> payload) {
  asio::co_spawn(
      io,
      [&client, rest = payload.subspan(Prefill(client, payload))]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client.Write(rest));
        EXPECT_TRUE(client.CloseWrite());
      },
      asio::detached);
}

// Reads `server` to its end on a task of its own.
struct Drain {
  std::string received;
  bool ended = false;
};
void DrainToEnd(asio::io_context& io, TcpConn& server, Drain& drain) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(70000);
        for (;;) {
          auto n = co_await server.Read(buf);
          if (!n) {
            EXPECT_TRUE(Is(n.error(), ErrEOF()));
            break;
          }
          drain.received.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        drain.ended = true;
      },
      asio::detached);
}

// Relays that each carry `payload` from their client to their server, all copying at once on
// `io`'s thread. What each copy returned and each server received is left to the caller.
struct Flow {
  std::unique_ptr<TcpConn> client, in, out, server;
  Drain drain;
  std::optional<Result<int64_t>> copied;
};
std::vector<Flow> CopyAtOnce(asio::io_context& io, size_t count, std::span<const uint8_t> payload) {
  std::vector<Flow> flows(count);
  for (auto& f : flows) {
    std::tie(f.client, f.in) = testing::TcpConnPair(io);
    std::tie(f.out, f.server) = testing::TcpConnPair(io);
  }
  RunTask(io, [&]() -> asio::awaitable<void> {
    for (auto& f : flows) {
      PrefillAndEnd(io, *f.client, payload);
      DrainToEnd(io, *f.server, f.drain);
      asio::co_spawn(
          io,
          [&f]() -> asio::awaitable<void> {
            f.copied = co_await Copy(*f.out, *f.in);
            EXPECT_TRUE(f.out->CloseWrite());
          },
          asio::detached);
    }
    co_return;
  }());
  return flows;
}

// A long burst grows its pipe within the budget; where the budget is spent or the kernel
// refuses, the copy stays on its small pipe. Either way every byte arrives once and in order,
// the counts are exact, the source's end ends the copy and the destination's half-close reaches
// the receiver after the last byte; the budget is whole again and the pooled pipe small.
TEST(Copy, LongBurstGrowsItsPipeOnlyWithinTheBudget) {
  struct Case {
    const char* name;
    detail::SplicePipeGrowth growth;
    bool memory;
    bool grows;
  };
  const Case cases[] = {
      {"grows", {kGrownPages, kGrownPipe}, false, true},
      {"grows past the start through memory", {kGrownPages, kGrownPipe}, true, true},
      {"budget short of one pipe", {kGrownPages - 1, kGrownPipe}, false, false},
      // More than the kernel grants any pipe, with a budget that allows it.
      {"kernel refuses", {size_t{1} << 21, size_t{3} << 30}, false, false},
  };
  for (const Case& c : cases) {
    OnFreshThread([&c] {
      SCOPED_TRACE(c.name);
      ScopedPipeGrowth growth(c.growth);
      asio::io_context io;
      auto [client, in] = testing::TcpConnPair(io);
      auto [out, server] = testing::TcpConnPair(io);
      auto src = std::make_unique<CountingConn>(std::move(in));
      auto dst = std::make_unique<CountingConn>(std::move(out));
      const auto payload = RandomBytes(8 << 20);
      Drain drain;
      RunTask(io, [&]() -> asio::awaitable<void> {
        PrefillAndEnd(io, *client, payload);
        DrainToEnd(io, *server, drain);
        auto n = co_await Copy(*dst, *src, {.copy_through_memory = c.memory});
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, static_cast<int64_t>(payload.size()));
        EXPECT_TRUE(FindWriteCloser(dst.get())->CloseWrite());
      }());
      EXPECT_TRUE(drain.ended);
      ASSERT_EQ(drain.received.size(), payload.size());
      EXPECT_EQ(0, std::memcmp(drain.received.data(), payload.data(), payload.size()));
      EXPECT_EQ(src->read, payload.size());
      EXPECT_EQ(dst->written, payload.size());
      EXPECT_EQ(detail::PeakGrownSplicePipePages(), c.grows ? kGrownPages : 0u);
      EXPECT_EQ(detail::GrownSplicePipePages(), 0u);
      EXPECT_EQ(detail::PooledSplicePipes(), 1u);
      EXPECT_LE(PipesNow().largest, 65536u);
    });
  }
}

// A bulk copy between peers on this host moves bytes fast enough to ask its worker to poll
// rather than sleep between events; a short exchange never does, so light use never spins.
TEST(Copy, OnlyABulkCopyBetweenNearPeersKeepsItsWorkerAwake) {
  for (size_t size : {size_t{300}, size_t{8} << 20}) {
    OnFreshThread([size] {
      SCOPED_TRACE(size);
      asio::io_context io;
      auto [client, in] = testing::TcpConnPair(io);
      auto [out, server] = testing::TcpConnPair(io);
      const auto payload = RandomBytes(size);
      Drain drain;
      RunTask(io, [&]() -> asio::awaitable<void> {
        PrefillAndEnd(io, *client, payload);
        DrainToEnd(io, *server, drain);
        auto n = co_await Copy(*out, *in, {});
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, static_cast<int64_t>(payload.size()));
        EXPECT_TRUE(out->CloseWrite());
      }());
      EXPECT_EQ(drain.received.size(), payload.size());
      EXPECT_EQ(WorkerAwakeUntil() != std::chrono::steady_clock::time_point{}, size > 65536);
    });
  }
}

// The rate that keeps a worker polling is the worker's: copies that each move too little to ask
// alone ask together once they share the worker.
TEST(Copy, CopiesSharingAWorkerCountTogetherForItsPolling) {
  for (size_t count : {size_t{1}, size_t{8}}) {
    OnFreshThread([count] {
      SCOPED_TRACE(count);
      asio::io_context io;
      const auto payload = RandomBytes(200 << 10);
      auto flows = CopyAtOnce(io, count, payload);
      for (auto& f : flows) {
        ASSERT_TRUE(f.copied.has_value());
        ASSERT_TRUE(f.copied->has_value());
        EXPECT_EQ(f.drain.received.size(), payload.size());
      }
      EXPECT_EQ(WorkerAwakeUntil() != std::chrono::steady_clock::time_point{}, count > 1);
    });
  }
}

// Two long bursts at once with a budget for one grown pipe: one grows, never both, and both
// copies stay exact.
TEST(Copy, BudgetOfOnePipeServesOneOfTwoBursts) {
  OnFreshThread([] {
    ScopedPipeGrowth growth({kGrownPages, kGrownPipe});
    asio::io_context io;
    const auto payload = RandomBytes(8 << 20);
    auto flows = CopyAtOnce(io, 2, payload);
    for (auto& f : flows) {
      ASSERT_TRUE(f.copied.has_value());
      ASSERT_TRUE(f.copied->has_value());
      EXPECT_EQ(**f.copied, static_cast<int64_t>(payload.size()));
      ASSERT_EQ(f.drain.received.size(), payload.size());
      EXPECT_EQ(0, std::memcmp(f.drain.received.data(), payload.data(), payload.size()));
    }
    EXPECT_EQ(detail::PeakGrownSplicePipePages(), kGrownPages);
    EXPECT_EQ(detail::GrownSplicePipePages(), 0u);
    EXPECT_LE(PipesNow().largest, 65536u);
  });
}

// A copy that stops while its grown pipe holds bytes (the destination full) gives the pipe's
// pages back whichever way it stops: the destination reset, or the copy abandoned with its
// worker. The pipe still holding bytes is closed, never pooled.
TEST(Copy, GrownPipeIsGivenBackOnEveryExit) {
  enum class Stop { kDestinationReset, kAbandoned };
  for (Stop stop : {Stop::kDestinationReset, Stop::kAbandoned}) {
    OnFreshThread([stop] {
      SCOPED_TRACE(stop == Stop::kAbandoned ? "abandoned" : "destination reset");
      ScopedPipeGrowth growth({kGrownPages, kGrownPipe});
      const size_t fds = OpenDescriptors();
      {
        asio::io_context io;
        auto [client, in] = testing::TcpConnPair(io);
        auto [out, server] = testing::TcpConnPair(io);
        // A narrow destination sets the pace, so the source never runs dry before the pipe grows.
        NarrowBuffers(*out, *server, 16384);
        const std::vector<uint8_t> block(1 << 20, 'x');
        std::optional<Result<int64_t>> copied;
        RunTask(io, [&]() -> asio::awaitable<void> {
          // However this task ends, the tasks it leaves behind are abandoned with the worker.
          struct StopAtExit {
            asio::io_context& io;
            ~StopAtExit() { io.stop(); }
          } stop_at_exit{io};
          // The source never runs dry: it starts full, and the writer goes on until cut off.
          while (Prefill(*client, block) == block.size()) {
          }
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                while (co_await client->Write(block)) {
                }
              },
              asio::detached);
          asio::co_spawn(
              io, [&]() -> asio::awaitable<void> { copied = co_await Copy(*out, *in); },
              asio::detached);
          // Read until the pipe has grown, then no more: the copy fills the destination and
          // waits for room. Seen from this task (same thread), bytes in a pipe mean just that.
          std::vector<uint8_t> buf(70000);
          for (int i = 0; i < 2000 && detail::GrownSplicePipePages() == 0; ++i) {
            CO_ASSERT_TRUE((co_await server->Read(buf)).has_value());
          }
          CO_ASSERT_TRUE(detail::GrownSplicePipePages() == kGrownPages);
          for (int i = 0; i < 100000 && PipesNow().bytes == 0; ++i) {
            co_await asio::post(io, asio::use_awaitable);
          }
          CO_ASSERT_TRUE(PipesNow().bytes > 0);
          EXPECT_FALSE(copied.has_value());
          if (stop == Stop::kAbandoned) co_return;
          linger abort{1, 0};
          ::setsockopt(server->NativeHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
          EXPECT_TRUE(server->Close());
          while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
          EXPECT_FALSE(copied->has_value());
        }());
        if (stop == Stop::kAbandoned) {
          EXPECT_FALSE(copied.has_value());
        }
      }
      EXPECT_EQ(detail::GrownSplicePipePages(), 0u);
      EXPECT_EQ(detail::PooledSplicePipes(), 0u);
      EXPECT_EQ(OpenDescriptors(), fds);
    });
  }
}

// A destination that handles its first write itself and then lets writes go to the socket
// beneath (a flow that carries a handshake and then steps aside).
class SteppingAsideConn : public ConnWrapper, public PossiblyReplaceableWriter {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written > 0; }
  bool WriterPossiblyReplaceable() const override { return written == 0; }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto n = co_await inner_->Write(b);
    if (n) written += *n;
    co_return n;
  }
  Awaitable<Status> WriteBuffer(buf::IOBuffer b) override {
    auto n = co_await Write(b.Bytes());
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  size_t written = 0;
};

// Once the destination steps aside, the copy writes around it, spliced: the wrapper saw only what
// it was handed before, whichever path moved the rest.
TEST_P(CopyTest, DestinationSteppingAsideIsWrittenAround) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  auto dst = std::make_unique<SteppingAsideConn>(std::move(out));
  const auto payload = RandomBytes(1 << 20);
  std::string received;
  RunTask(io, [&]() -> asio::awaitable<void> {
    std::optional<Result<int64_t>> copied;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          copied = co_await Copy(*dst, *in, OptionsOf(GetParam()));
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await client->Write(Bytes("hello")));
    std::vector<uint8_t> buf(70000);
    while (received.size() < 5) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      received.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    WriteAllAndEnd(io, *client, payload);
    while (received.size() < payload.size() + 5) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      received.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    while (!copied.has_value()) co_await asio::post(io, asio::use_awaitable);
    CO_ASSERT_TRUE(*copied);
    EXPECT_EQ(**copied, static_cast<int64_t>(payload.size() + 5));
  }());
  ASSERT_EQ(received.size(), payload.size() + 5);
  EXPECT_EQ(0, std::memcmp(received.data() + 5, payload.data(), payload.size()));
  EXPECT_EQ(dst->written, 5u);
}

// Every read of such a waiter follows the wait it handed out; a wait that fails (here: at the
// deadline set once everything has passed) ends the copy with that error.
TEST(Copy, ReadWaiterIdleWaitComesBeforeEachRead) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  auto* socket = in.get();
  IdleWaitingConn source(std::move(in));
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await client->Write(Bytes("piece")));
            co_await testing::Sleep(10ms);
          }
          std::vector<uint8_t> got(15);
          EXPECT_TRUE(co_await ReadFull(*server, got));
          EXPECT_EQ(std::string(got.begin(), got.end()), "piecepiecepiece");
          (void)socket->SetReadDeadline(DeadlineAfter(20ms));
        },
        asio::detached);
    auto n = co_await Copy(*out, source, {.allow_splice = false});
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrTimeout())) << n.error().Text();
    EXPECT_GE(source.idleWaits, 2);
    EXPECT_EQ(source.readsUnwaited, 0);
  }());
}

TEST(Copy, IdleBufferedCopyMakesNoFreshBlocks) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    // Warm up, then a long exchange must reuse the same pooled blocks.
    std::vector<uint8_t> chunk(20000, 7);
    uint64_t before = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            if (i == 10) before = pool::FreshAllocations();
            EXPECT_TRUE(co_await client->Write(chunk));
            co_await testing::Sleep(0ms);
          }
          EXPECT_TRUE(client->CloseWrite());
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          while (co_await server->Read(buf)) {
          }
        },
        asio::detached);
    auto n = co_await Copy(*out, *in, {.allow_splice = false});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 200 * 20000);
    EXPECT_LE(pool::FreshAllocations() - before, 2u);
    EXPECT_TRUE(out->CloseWrite());
  }());
}

}  // namespace
}  // namespace tessik::net
