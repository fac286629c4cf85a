// A TUIC stream connection used from a worker other than its stream's: writes posted ahead of
// the stream arrive whole and in order, a stream the peer stopped fails the writer, and the
// read waiter hands out every byte.

#include "transport/tuic/types/stream_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "testing/netbuf_test_util.h"
#include "testing/quic_pair.h"
#include "testing/shadowsocks_peers.h"

namespace tessik::tuic::stream_conn_test {
namespace {

using testing::RunQuic;

Task<testing::QuicPair> Connect(boost::asio::io_context& io) {
  quic::Config config;
  // Small windows: the writer outruns the stream's room again and again.
  config.initialStreamWindow = 64 * 1024;
  config.maxStreamWindow = 256 * 1024;
  return testing::ConnectQuicPair(io, config);
}

// A worker of its own, as the engine's relays run on another worker than the QUIC connection.
struct OtherWorker {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~OtherWorker() {
    guard.reset();
    thread.join();
  }
};

std::unique_ptr<StreamConn> Wrap(asio::any_io_executor home, std::shared_ptr<quic::Stream> s) {
  auto local = s->LocalAddr();
  auto remote = s->RemoteAddr();
  return std::make_unique<StreamConn>(std::move(home), std::move(s), local, remote, nullptr);
}

// Writes `data` in blocks of both kinds (spans and pooled buffers), then closes.
Task<Status> WriteAll(StreamConn& conn, std::shared_ptr<const std::vector<uint8_t>> data) {
  size_t at = 0;
  bool buffer = false;
  while (at < data->size()) {
    const size_t n = std::min<size_t>(data->size() - at, 32768 + at % 5000);
    auto part = std::span<const uint8_t>(*data).subspan(at, n);
    if (buffer) {
      buf::IOBuffer b = buf::IOBuffer::New(n);
      b.Write(part);
      if (auto st = co_await conn.WriteBuffer(std::move(b)); !st) co_return st;
    } else if (auto w = co_await conn.Write(part); !w) {
      co_return Fail(w.error());
    }
    buffer = !buffer;
    at += n;
  }
  co_return conn.Close();
}

TEST(TuicStreamConn, WritesFromAnotherWorkerArriveWholeAndInOrder) {
  OtherWorker other;
  RunQuic([&other](boost::asio::io_context& io) -> Task<void> {
    auto p = co_await Connect(io);
    if (!p.server) co_return;
    auto s = p.client->OpenStream();
    if (!s) co_return;
    auto conn = Wrap(io.get_executor(), std::move(*s));
    auto data = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(3 << 20, 5));
    auto got = std::make_shared<Result<std::vector<uint8_t>>>(Fail("not read"));
    auto done = std::make_shared<bool>(false);
    Spawn(io.get_executor(), [server = p.server, got, done]() -> Task<void> {
      auto accepted = co_await server->AcceptStream();
      if (accepted) *got = co_await testing::ReadToEnd(**accepted);
      *done = true;
    });
    auto st = co_await asio::co_spawn(other.io.get_executor(), WriteAll(*conn, data),
                                      asio::use_awaitable);
    EXPECT_TRUE(st) << st.error().Text();
    auto finished = [done] { return *done; };
    co_await testing::Until(finished);
    EXPECT_TRUE(got->has_value());
    if (*got) {
      EXPECT_TRUE(**got == *data) << (*got)->size();
    }
    conn.reset();
    co_await testing::ShutdownQuicPair(p);
  });
}

// A client stream wrapped as the engine's relays see it, opened with `first`, and the
// server's end of it (null when something failed).
struct Served {
  testing::QuicPair pair;
  std::unique_ptr<StreamConn> conn;
  std::shared_ptr<quic::Stream> served;
};

Task<Served> OpenServed(boost::asio::io_context& io, std::string first) {
  Served o;
  o.pair = co_await Connect(io);
  if (!o.pair.server) co_return o;
  auto s = o.pair.client->OpenStream();
  if (!s) co_return o;
  o.conn = Wrap(io.get_executor(), std::move(*s));
  (void)co_await o.conn->Write(testing::Bytes(first));
  auto accepted = co_await o.pair.server->AcceptStream();
  if (accepted) o.served = std::move(*accepted);
  co_return o;
}

Task<Status> WriteUntilFailure(StreamConn& conn) {
  std::vector<uint8_t> block(32768, 0x5A);
  // Bounded: a stopped stream fails within the flow-control room of a few windows.
  for (int i = 0; i < 4096; ++i) {
    if (auto w = co_await conn.Write(block); !w) co_return Fail(w.error());
  }
  co_return Fail("the writer never noticed the stopped stream");
}

TEST(TuicStreamConn, AStoppedStreamFailsAWriterOnAnotherWorker) {
  OtherWorker other;
  RunQuic([&other](boost::asio::io_context& io) -> Task<void> {
    auto o = co_await OpenServed(io, "first");
    if (!o.served) co_return;
    o.served->CancelRead(7);
    auto st = co_await asio::co_spawn(other.io.get_executor(), WriteUntilFailure(*o.conn),
                                      asio::use_awaitable);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_TRUE(Is(st.error(), quic::ErrStreamStopped())) << st.error().Text();
    }
    o.conn.reset();
    co_await testing::ShutdownQuicPair(o.pair);
  });
}

Task<Result<std::vector<uint8_t>>> ReadAllWaiting(StreamConn& conn) {
  std::vector<uint8_t> got;
  net::ReadWaitOptions room;
  room.front_headroom = 7;
  (void)conn.InitializeReadWaiter(room);
  for (;;) {
    auto chunk = co_await conn.WaitReadBuffer();
    if (!chunk) {
      if (Is(chunk.error(), ErrEOF())) co_return got;
      co_return Fail(chunk.error());
    }
    EXPECT_EQ(chunk->HeadRoom(), 7u);
    got.insert(got.end(), chunk->Bytes().begin(), chunk->Bytes().end());
    chunk->Release();
  }
}

TEST(TuicStreamConn, TheReadWaiterHandsOutEveryByte) {
  OtherWorker other;
  RunQuic([&other](boost::asio::io_context& io) -> Task<void> {
    auto o = co_await OpenServed(io, "go");
    if (!o.served) co_return;
    std::shared_ptr<quic::Stream> served = o.served;
    auto data = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(2 << 20, 9));
    Spawn(io.get_executor(), [served, data]() -> Task<void> {
      (void)co_await served->Write(*data);
      (void)served->CloseWrite();
    });
    auto got = co_await asio::co_spawn(other.io.get_executor(), ReadAllWaiting(*o.conn),
                                       asio::use_awaitable);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (got) {
      EXPECT_TRUE(*got == *data) << got->size();
    }
    o.conn.reset();
    co_await testing::ShutdownQuicPair(o.pair);
  });
}

}  // namespace
}  // namespace tessik::tuic::stream_conn_test
