#include "transport/sudoku/multiplex/session.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "common/net/copy.h"
#include "common/net/deadline/pipe.h"
#include "common/net/home_conn.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/run_on.h"
#include "testing/coro_assert.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku::multiplex {
namespace {

using testing::FakeConn;

std::string Frame(uint8_t type, uint32_t id, std::string_view payload) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(type);
  const uint32_t len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<char>(id >> (24 - 8 * i));
    out[5 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return out + std::string(payload);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Text(const buf::IOBuffer& b) {
  return {b.Bytes().begin(), b.Bytes().end()};
}

// Lets every coroutine that is ready run, `rounds` times over.
Task<void> Yield(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Runs `body` with a session over a scripted connection.
template <typename Body>
void WithSession(bool server, Body body) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    Result<std::shared_ptr<Session>> session = Fail(ErrClosedPipe());
    if (server) {
      session = co_await Session::NewServerSession(std::move(fake));
    } else {
      session = co_await Session::NewClientSession(std::move(fake));
    }
    CO_ASSERT_TRUE(session);
    co_await body(*session, raw);
  }());
}

TEST(SudokuMux, ClientFramesOnTheWire) {
  WithSession(false, [](std::shared_ptr<Session> session, FakeConn* raw) -> Task<void> {
    auto stream = co_await session->OpenStream(Bytes("target"));
    CO_ASSERT_TRUE(stream);
    EXPECT_EQ(raw->written, Frame(1, 1, "target"));
    raw->written.clear();
    const std::string payload(70000, 'p');
    auto n = co_await (*stream)->Write(Bytes(payload));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, payload.size());
    EXPECT_EQ(raw->written, Frame(2, 1, payload.substr(0, 32768)) +
                                Frame(2, 1, payload.substr(32768, 32768)) +
                                Frame(2, 1, payload.substr(65536)));
    raw->written.clear();
    auto second = co_await session->OpenStream({});
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(raw->written, Frame(1, 2, ""));
    raw->written.clear();
    (void)(*stream)->Close();
    (void)(*stream)->Close();
    co_await Yield(10);
    EXPECT_EQ(raw->written, Frame(3, 1, ""));  // one close frame for two closes
    // A client session accepts nothing and refuses an open from the server.
    auto accepted = co_await session->AcceptStream();
    CO_ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().Text(), "accept is not supported on client sessions");
    raw->written.clear();
    raw->Push(Frame(1, 7, ""));
    co_await testing::Until([&] { return !raw->written.empty(); });
    EXPECT_EQ(raw->written, Frame(4, 7, "unexpected open") + Frame(3, 7, ""));
    EXPECT_FALSE(session->IsClosed());
    (void)session->Close();
    EXPECT_TRUE(raw->closed);
    auto late = co_await session->OpenStream({});
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrClosedPipe()));
  });
}

TEST(SudokuMux, ServerFramesFromThePeer) {
  WithSession(true, [](std::shared_ptr<Session> session, FakeConn* raw) -> Task<void> {
    raw->Push(Frame(1, 5, "addr") + Frame(2, 5, "hello ") + Frame(2, 5, "") + Frame(2, 5, "world") +
              Frame(3, 5, "") + Frame(2, 5, "dropped"));
    raw->Push(Frame(1, 6, "") + Frame(4, 6, "  word \t"));
    raw->Push(Frame(1, 8, "") + Frame(4, 8, " \r\n"));
    raw->Push(Frame(1, 9, "") + Frame(1, 9, "") + Frame(1, 0, ""));
    auto first = co_await session->AcceptStream();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), "addr");
    auto reads = co_await testing::ReadsUntilEnd(*first->stream);
    EXPECT_EQ(reads, (std::vector<std::string>{"hello wo", "rld", "EOF"}));
    for (const char* want : {"word", "reset"}) {
      auto reset = co_await session->AcceptStream();
      CO_ASSERT_TRUE(reset);
      auto got = co_await testing::ReadsUntilEnd(*reset->stream);
      EXPECT_EQ(got, std::vector<std::string>{want});
    }
    co_await testing::Until(
        [&] { return raw->written.find(Frame(4, 0, "invalid stream id")) != std::string::npos; });
    EXPECT_EQ(raw->written, Frame(4, 9, "stream already exists") + Frame(3, 9, "") +
                                Frame(4, 0, "invalid stream id") + Frame(3, 0, ""));
    EXPECT_FALSE(session->IsClosed());
    auto nine = co_await session->AcceptStream();
    CO_ASSERT_TRUE(nine);
  });
}

TEST(SudokuMux, SessionEnds) {
  struct Case {
    std::string wire;
    std::string error;
  };
  std::string longest(9, '\0');
  longest[0] = 2;
  longest[1 + 3] = 1;
  longest[5 + 1] = 0x04;  // 262144: accepted, the payload follows
  longest += std::string(262144, 'x');
  std::string tooLong = Frame(2, 1, "");
  tooLong[5 + 1] = 0x04;
  tooLong[5 + 3] = 0x01;  // 262145
  const std::vector<Case> cases = {
      {longest + tooLong, "invalid mux frame length: 262145"},
      {Frame(9, 1, ""), "unknown mux frame type: 9"},
      {Frame(2, 1, "").substr(0, 5), "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    WithSession(true, [&c](std::shared_ptr<Session> session, FakeConn* raw) -> Task<void> {
      raw->Push(Frame(1, 1, "") + Frame(2, 1, "kept"));
      auto stream = co_await session->AcceptStream();
      CO_ASSERT_TRUE(stream);
      raw->Push(c.wire);
      raw->Push(ErrEOF());
      co_await testing::Until([&] { return session->IsClosed(); });
      CO_ASSERT_TRUE(session->IsClosed());
      EXPECT_EQ(session->CloseError()->Text(), c.error);
      // Data that came before the end is read first; then the session's error, for writes too.
      auto reads = co_await testing::ReadsUntilEnd(*stream->stream);
      const std::string rest =
          c.error == "invalid mux frame length: 262145" ? std::string(262144, 'x') : "";
      std::string joined;
      for (size_t i = 0; i + 1 < reads.size(); ++i) joined += reads[i];
      EXPECT_EQ(joined, "kept" + rest);
      EXPECT_EQ(reads.back(), c.error);
      auto w = co_await stream->stream->Write(Bytes("x"));
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Text(), c.error);
      auto accept = co_await session->AcceptStream();
      CO_ASSERT_FALSE(accept);
      EXPECT_EQ(accept.error().Text(), c.error);
    });
  }
}

// The wire has no window: a stream nobody reads stops the session's reading at 1 MiB, and
// reading it (by reads, or by a copy through its read waiter) lets the rest through, nothing
// lost.
TEST(SudokuMux, UnreadStreamHoldsTheSession) {
  for (const bool byWaiter : {false, true}) {
  SCOPED_TRACE(byWaiter ? "read waiter" : "reads");
  WithSession(true, [byWaiter](std::shared_ptr<Session> session, FakeConn* raw) -> Task<void> {
    raw->Push(Frame(1, 1, "") + Frame(1, 2, ""));
    auto slow = co_await session->AcceptStream();
    auto other = co_await session->AcceptStream();
    CO_ASSERT_TRUE(slow && other);
    const std::string piece(32768, 's');
    for (int i = 0; i < 48; ++i) raw->Push(Frame(2, 1, piece));  // 1.5 MiB
    raw->Push(Frame(2, 2, "after"));
    co_await Yield(2000);
    const int readsWhileHeld = raw->reads;
    co_await Yield(2000);
    EXPECT_EQ(raw->reads, readsWhileHeld);
    EXPECT_LT(raw->reads, 2 * 48);
    std::vector<uint8_t> buf(1 << 20);
    auto* waiter = net::FindStreamReadWaiter(slow->stream.get());
    CO_ASSERT_TRUE(waiter != nullptr);
    waiter->InitializeReadWaiter({});
    size_t got = 0;
    while (got < 48 * piece.size()) {
      if (byWaiter) {
        auto chunk = co_await waiter->WaitReadBuffer();
        CO_ASSERT_TRUE(chunk);
        EXPECT_EQ(Text(*chunk), std::string(chunk->Len(), 's'));
        got += chunk->Len();
      } else {
        auto n = co_await slow->stream->Read(buf);
        CO_ASSERT_TRUE(n);
        got += *n;
      }
    }
    EXPECT_EQ(got, 48 * piece.size());
    uint8_t small[16];
    auto n = co_await other->stream->Read(small);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), *n), "after");
  });
  }
}

// A copy reads a stream through its read waiter: the idle wait is offered only while nothing is
// queued and ends with the data or the stream's end; a chunk carries what is queued, with the
// room its consumer asked for around it.
TEST(SudokuMux, StreamReadWaiter) {
  WithSession(true, [](std::shared_ptr<Session> session, FakeConn* raw) -> Task<void> {
    raw->Push(Frame(1, 1, ""));
    auto accepted = co_await session->AcceptStream();
    CO_ASSERT_TRUE(accepted);
    auto* waiter = net::FindStreamReadWaiter(accepted->stream.get());
    CO_ASSERT_TRUE(waiter != nullptr);
    EXPECT_FALSE(waiter->InitializeReadWaiter({}));
    auto idle = waiter->WaitIdle();
    CO_ASSERT_TRUE(idle.has_value());
    raw->Push(Frame(2, 1, "ab"));
    CO_ASSERT_TRUE(co_await std::move(*idle));
    EXPECT_FALSE(waiter->WaitIdle().has_value());
    auto chunk = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(chunk);
    EXPECT_EQ(Text(*chunk), "ab");
    CO_ASSERT_TRUE(waiter->WaitIdle().has_value());

    // Small frames queued together leave as one chunk, with and without room asked for.
    for (const size_t front : {size_t{0}, size_t{8}}) {
      waiter->InitializeReadWaiter({.front_headroom = front, .rear_headroom = front / 2, .mtu = 0});
      raw->Push(Frame(2, 1, "cd") + Frame(2, 1, "ef") + Frame(2, 1, "g"));
      co_await Yield(10);
      EXPECT_FALSE(waiter->WaitIdle().has_value());
      chunk = co_await waiter->WaitReadBuffer();
      CO_ASSERT_TRUE(chunk);
      EXPECT_EQ(Text(*chunk), "cdefg");
      EXPECT_GE(chunk->HeadRoom(), front);
    }
    // A queued frame is read before the end that came after it; then the end, for a pending
    // idle wait too.
    raw->Push(Frame(2, 1, "last") + Frame(3, 1, ""));
    co_await Yield(10);
    EXPECT_FALSE(waiter->WaitIdle().has_value());
    chunk = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(chunk);
    EXPECT_EQ(Text(*chunk), "last");
    EXPECT_FALSE(waiter->WaitIdle().has_value());
    chunk = co_await waiter->WaitReadBuffer();
    CO_ASSERT_FALSE(chunk);
    EXPECT_TRUE(Is(chunk.error(), ErrEOF()));

    raw->Push(Frame(1, 2, ""));
    auto second = co_await session->AcceptStream();
    CO_ASSERT_TRUE(second);
    auto* other = net::FindStreamReadWaiter(second->stream.get());
    other->InitializeReadWaiter({});
    idle = other->WaitIdle();
    CO_ASSERT_TRUE(idle.has_value());
    raw->Push(Frame(4, 2, "gone"));
    CO_ASSERT_TRUE(co_await std::move(*idle));
    chunk = co_await other->WaitReadBuffer();
    CO_ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().Text(), "gone");
  });
}

// A stream used from another worker: a copy there reads it through the stream's own waiter on
// the session's worker, every byte and then its end.
TEST(SudokuMux, CopyFromAnotherWorker) {
  asio::io_context home;
  auto work = asio::make_work_guard(home);
  std::thread homeThread([&] { home.run(); });
  asio::io_context here;
  auto [a, b] = deadline::Pipe();
  auto [out, sink] = deadline::Pipe();
  std::vector<uint8_t> data(200000);
  std::mt19937 rng(3);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  testing::RunTask(here, [&]() -> Task<void> {
    auto hex = home.get_executor();
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await RunOn(hex, Session::NewClientSession(std::move(a)));
    auto server = co_await RunOn(hex, Session::NewServerSession(std::move(b)));
    CO_ASSERT_TRUE(client && server);
    auto opened = co_await RunOn(hex, (*client)->OpenStream({}));
    auto accepted = co_await RunOn(hex, (*server)->AcceptStream());
    CO_ASSERT_TRUE(opened && accepted);
    auto moved = std::make_unique<net::HomeConn>(hex, std::move(*opened));
    // Written on the session's worker once the copy waits idle, then closed.
    Spawn(hex, [&data, conn = std::move(accepted->stream)]() mutable -> Task<void> {
      co_await Yield(50);
      (void)co_await conn->Write(data);
      (void)conn->Close();
    });
    std::vector<uint8_t> back(data.size());
    bool read = false;
    Spawn(ex, [&, sinkEnd = sink.get()]() -> Task<void> {
      read = static_cast<bool>(co_await net::ReadFull(*sinkEnd, back));
    });
    auto copied = co_await net::Copy(*out, *moved);
    CO_ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, static_cast<int64_t>(data.size()));
    co_await testing::Until([&] { return read; });
    EXPECT_TRUE(read);
    EXPECT_EQ(back, data);
    moved.reset();
    co_await RunOn(hex, [&]() -> Task<void> {
      (void)(*client)->Close();
      (void)(*server)->Close();
      client = Fail(ErrClosedPipe());
      server = Fail(ErrClosedPipe());
      co_return;
    }());
  }());
  work.reset();
  homeThread.join();
}

// The server's accept reads each stream's target from its open payload; a payload that is no
// address closes that stream and is the accept's error.
TEST(SudokuMux, ServerReadsTargetsFromOpens) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto server = co_await AcceptMultiplexServer(std::move(fake));
    CO_ASSERT_TRUE(server);
    auto address = EncodeAddress("example.com:443");
    CO_ASSERT_TRUE(address);
    raw->Push(Frame(1, 1, std::string(address->begin(), address->end())) + Frame(1, 2, "\x09"));
    auto first = co_await (*server)->AcceptTCP();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->target, "example.com:443");
    auto bad = co_await (*server)->AcceptTCP();
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "unknown address type: 9");
    co_await Yield(10);
    EXPECT_EQ(raw->written, Frame(3, 2, ""));
    (void)(*server)->Close();
  }());
}

// Client and server sessions over one in-memory pipe: streams carry their bytes exactly.
TEST(SudokuMux, StreamsEchoOverAPipe) {
  asio::io_context io;
  auto [a, b] = deadline::Pipe();
  testing::RunTask(io, [&]() -> Task<void> {
    auto client = co_await Session::NewClientSession(std::move(a));
    auto server = co_await Session::NewServerSession(std::move(b));
    CO_ASSERT_TRUE(client && server);
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [s = *server, ex]() -> Task<void> {
      for (;;) {
        auto accepted = co_await s->AcceptStream();
        if (!accepted) co_return;
        std::shared_ptr<net::Conn> conn = std::move(accepted->stream);
        Spawn(ex, [conn]() -> Task<void> {
          std::vector<uint8_t> buf(50000);
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) co_return;
            if (!co_await conn->Write(std::span(buf).first(*n))) co_return;
          }
        });
      }
    });
    std::mt19937 rng(7);
    for (int s = 0; s < 3; ++s) {
      auto stream = co_await (*client)->OpenStream(Bytes("example.com:443"));
      CO_ASSERT_TRUE(stream);
      std::vector<uint8_t> data(300000 + s * 12345);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      bool written = false;
      Spawn(ex, [&stream, &data, &rng, &written]() -> Task<void> {
        size_t off = 0;
        std::mt19937 sizes(rng());
        while (off < data.size()) {
          const size_t n = std::min<size_t>(data.size() - off, 1 + sizes() % 70000);
          if (!co_await (*stream)->Write(std::span(data).subspan(off, n))) co_return;
          off += n;
        }
        written = true;
      });
      std::vector<uint8_t> back(data.size());
      auto st = co_await net::ReadFull(**stream, back);
      CO_ASSERT_TRUE(st);
      EXPECT_EQ(back, data);
      co_await testing::Until([&] { return written; });
      EXPECT_TRUE(written);
      (void)(*stream)->Close();
    }
    (void)(*client)->Close();
    co_await testing::Until([&] { return (*server)->IsClosed(); });
    EXPECT_TRUE((*server)->IsClosed());
  }());
}

}  // namespace
}  // namespace tessik::sudoku::multiplex
