#include "common/net/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <utility>

#include "common/net/deadline/deadline.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket_conn.h"
#include "common/run_on.h"
#include "common/runtime.h"
#include "common/sync/latch.h"
#include "context/context.h"
#include "testing/coro_assert.h"

namespace tessik::net::relay_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Peers of the test wait at most this long for anything; a hang fails instead of blocking.
constexpr auto kPatience = 5s;

// A pass-through layer that a copy may not step around: bytes take the buffered copy.
class OpaqueConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

// A layer that hides everything below it, so no half-close is found (like an in-memory pipe).
class NoHalfCloseConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Layer* Upstream() const override { return nullptr; }
};

// A layer whose writes always fail.
class BrokenWriteConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Fail(Error::New("write refused"));
  }
  Awaitable<Status> WriteBuffer(buf::IOBuffer) override {
    co_return Fail(Error::New("write refused"));
  }
};

// A pass-through layer that a copy may read around.
class ReplaceableConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

class EarlyLayer final : public ConnWrapper, public EarlyConn {
 public:
  EarlyLayer(std::unique_ptr<Conn> inner, bool pending)
      : ConnWrapper(std::move(inner)), pending_(pending) {}
  bool NeedHandshake() const override { return pending_; }

 private:
  bool pending_;
};

struct Pair {
  std::unique_ptr<TcpConn> near;  // handed to Relay
  std::unique_ptr<TcpConn> far;   // played by the test
};

Task<Pair> ConnectedPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  auto far = NewTcpConn(std::move(client));
  (void)far->SetReadDeadline(DeadlineAfter(kPatience));
  co_return Pair{NewTcpConn(std::move(server)), std::move(far)};
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until end of stream: the bytes, or the first other error.
Task<Result<std::string>> ReadToEnd(Conn& conn) {
  std::string out;
  std::array<uint8_t, 4096> chunk{};
  for (;;) {
    auto n = co_await conn.Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    out.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Task<Result<std::string>> ReadExactly(Conn& conn, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    auto n = co_await conn.Read({reinterpret_cast<uint8_t*>(out.data()) + got, size - got});
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return out;
}

// Runs Relay in its own task and reports when it has returned.
struct RunningRelay {
  std::shared_ptr<sync::Latch> returned = std::make_shared<sync::Latch>(1);

  RunningRelay(std::unique_ptr<Conn> left, std::unique_ptr<Conn> right, asio::any_io_executor ex) {
    Spawn(ex,
          [returned = returned, l = std::move(left), r = std::move(right)]() mutable -> Task<void> {
            co_await Relay(std::move(l), std::move(r));
            returned->CountDown();
          });
  }
  bool HasReturned() const { return returned->TryWait(); }
  Task<bool> WaitReturned() {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kPatience);
    auto waited = co_await context::RunWithContext(ctx, returned->Wait());
    cancel();
    co_return waited.has_value();
  }
};

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  // With the parameter set, both sides sit under a layer the copy cannot step around.
  std::unique_ptr<Conn> Side(std::unique_ptr<TcpConn> conn) {
    if (GetParam()) return std::make_unique<OpaqueConn>(std::move(conn));
    return conn;
  }
  template <typename F>
  void RunTest(F body) {
    BlockOn(workers_.Next(), std::move(body)());
  }
  Workers workers_{1};
};

TEST_P(RelayTest, RightEndsFirstThenLeftKeepsSending) {
  RunTest([this]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await ConnectedPair();
    auto target = co_await ConnectedPair();
    RunningRelay relay(Side(std::move(client.near)), Side(std::move(target.near)), ex);

    CO_ASSERT_TRUE(co_await target.far->Write(Bytes("answer")));
    CO_ASSERT_TRUE(target.far->CloseWrite());
    // The client gets the answer and then the end of the stream (left half-closed)...
    auto answer = co_await ReadToEnd(*client.far);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "answer");
    EXPECT_FALSE(relay.HasReturned());

    // ...while what it still sends goes on reaching the target.
    CO_ASSERT_TRUE(co_await client.far->Write(Bytes("late request")));
    auto late = co_await ReadExactly(*target.far, 12);
    CO_ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, "late request");
    EXPECT_FALSE(relay.HasReturned());

    CO_ASSERT_TRUE(client.far->CloseWrite());
    auto rest = co_await ReadToEnd(*target.far);
    CO_ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "");
    EXPECT_TRUE(co_await relay.WaitReturned());
  });
}

TEST_P(RelayTest, WriteErrorTowardsRightClosesRightAtOnce) {
  RunTest([this]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await ConnectedPair();
    auto target = co_await ConnectedPair();
    RunningRelay relay(Side(std::move(client.near)),
                       std::make_unique<BrokenWriteConn>(Side(std::move(target.near))), ex);

    CO_ASSERT_TRUE(co_await client.far->Write(Bytes("request")));
    // Right was closed completely, not half-closed: the target sees the end without having
    // ended its own side, and the client's side goes as the other direction fails.
    auto at_target = co_await ReadToEnd(*target.far);
    CO_ASSERT_TRUE(at_target.has_value());
    EXPECT_EQ(*at_target, "");
    auto at_client = co_await ReadToEnd(*client.far);
    EXPECT_FALSE(at_client.has_value() && !at_client->empty());
    EXPECT_TRUE(co_await relay.WaitReturned());
  });
}

TEST_P(RelayTest, OutboundWithoutHalfCloseIsClosedOnCleanEnd) {
  RunTest([this]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await ConnectedPair();
    auto target = co_await ConnectedPair();
    RunningRelay relay(Side(std::move(client.near)),
                       std::make_unique<NoHalfCloseConn>(Side(std::move(target.near))), ex);

    CO_ASSERT_TRUE(co_await client.far->Write(Bytes("request")));
    CO_ASSERT_TRUE(client.far->CloseWrite());
    auto at_target = co_await ReadToEnd(*target.far);
    CO_ASSERT_TRUE(at_target.has_value());
    EXPECT_EQ(*at_target, "request");
    // The outbound connection is gone completely, so the relay ends even though the target
    // never closes its side, and the client sees its connection end.
    EXPECT_TRUE(co_await relay.WaitReturned());
    auto at_client = co_await ReadToEnd(*client.far);
    CO_ASSERT_TRUE(at_client.has_value());
    EXPECT_EQ(*at_client, "");
  });
}

TEST_P(RelayTest, ResetOfOneSideEndsBoth) {
  RunTest([this]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await ConnectedPair();
    auto target = co_await ConnectedPair();
    RunningRelay relay(Side(std::move(client.near)), Side(std::move(target.near)), ex);

    // An abortive close (RST) of the target.
    target.far->Socket().set_option(tcp::socket::linger(true, 0));
    CO_ASSERT_TRUE(target.far->Close());
    auto at_client = co_await ReadToEnd(*client.far);
    EXPECT_FALSE(at_client.has_value() && !at_client->empty());
    EXPECT_TRUE(co_await relay.WaitReturned());
  });
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "Direct"; });

// A layer whose work belongs to `home`: counts its reads and writes that run anywhere else.
class HomedConn final : public ConnWrapper, public HomeWorker {
 public:
  HomedConn(std::unique_ptr<Conn> inner, asio::any_io_executor home, std::atomic<int>& away)
      : ConnWrapper(std::move(inner)), home_(std::move(home)), away_(away) {}
  asio::any_io_executor HomeExecutor() const override { return home_; }
  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    co_await Check();
    co_return co_await ConnWrapper::Read(buffer);
  }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    co_await Check();
    co_return co_await ConnWrapper::Write(bytes);
  }
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    co_await Check();
    co_return co_await ConnWrapper::ReadBuffer(buffer);
  }
  Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    co_await Check();
    co_return co_await ConnWrapper::WriteBuffer(std::move(buffer));
  }

 private:
  Awaitable<void> Check() {
    auto current = co_await asio::this_coro::executor;
    if (!SameWorker(current, home_)) ++away_;
  }
  asio::any_io_executor home_;
  std::atomic<int>& away_;
};

// A right side whose work runs on another worker: a plain socket on the left moves there and
// the whole relay runs there, both directions, half-close and end included. A left side that
// cannot move (under a layer) keeps the relay where it was called.
TEST(RelayHomeTest, RunsOnTheRightSidesWorkerWhenTheLeftCanMove) {
  Workers workers(2);
  auto here = workers.Next();
  auto home = workers.Next();
  for (bool movable : {true, false}) {
    SCOPED_TRACE(movable ? "plain left" : "left under a layer");
    BlockOn(here, [&]() -> Task<void> {
      std::atomic<int> away{0};
      auto client = co_await ConnectedPair();
      auto target = co_await RunOn(home, ConnectedPair());
      std::unique_ptr<Conn> left = std::move(client.near);
      if (!movable) left = std::make_unique<OpaqueConn>(std::move(left));
      RunningRelay relay(std::move(left),
                         std::make_unique<HomedConn>(std::move(target.near), home, away), here);

      CO_ASSERT_TRUE(co_await client.far->Write(Bytes("request")));
      auto got = co_await RunOn(home, ReadExactly(*target.far, 7));
      EXPECT_EQ(got.value_or(""), "request");
      CO_ASSERT_TRUE(co_await RunOn(home, target.far->Write(Bytes("reply"))));
      EXPECT_EQ((co_await ReadExactly(*client.far, 5)).value_or(""), "reply");
      // The client's end reaches the target; the target's close ends the relay.
      CO_ASSERT_TRUE(client.far->CloseWrite());
      EXPECT_EQ((co_await RunOn(home, ReadToEnd(*target.far))).value_or("?"), "");
      CO_ASSERT_TRUE(
          co_await RunOn(home, [&]() -> Task<Status> { co_return target.far->Close(); }()));
      EXPECT_EQ((co_await ReadToEnd(*client.far)).value_or("?"), "");
      EXPECT_TRUE(co_await relay.WaitReturned());
      if (movable) {
        EXPECT_EQ(away.load(), 0);
      } else {
        EXPECT_GT(away.load(), 0);
      }
    }());
  }
}

TEST(CloseWriteTest, HalfClosesThroughWrappersElseCloses) {
  Workers workers(1);
  BlockOn(workers.Next(), []() -> Task<void> {
    {
      auto pair = co_await ConnectedPair();
      OpaqueConn wrapped(std::move(pair.near));
      closeWrite(wrapped);
      auto read = co_await ReadToEnd(*pair.far);
      CO_ASSERT_TRUE(read.has_value());
      // Only the write side went: the wrapped connection still reads.
      CO_ASSERT_TRUE(co_await pair.far->Write(Bytes("x")));
      std::array<uint8_t, 1> one{};
      auto n = co_await wrapped.Read(one);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(one[0], 'x');
    }
    {
      auto pair = co_await ConnectedPair();
      NoHalfCloseConn hidden(std::move(pair.near));
      closeWrite(hidden);
      std::array<uint8_t, 1> one{};
      auto n = co_await hidden.Read(one);
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(Is(n.error(), ErrNetClosing()));
    }
  }());
}

TEST(NeedHandshakeTest, FollowsTheWrapperChain) {
  Workers workers(1);
  BlockOn(workers.Next(), []() -> Task<void> {
    EXPECT_FALSE(NeedHandshake(nullptr));
    auto pair = co_await ConnectedPair();
    EXPECT_FALSE(NeedHandshake(pair.near.get()));

    auto pending = std::make_unique<EarlyLayer>(std::move(pair.near), true);
    EXPECT_TRUE(NeedHandshake(pending.get()));
    OpaqueConn above(std::move(pending));
    EXPECT_TRUE(NeedHandshake(&above));

    auto done = co_await ConnectedPair();
    EarlyLayer finished(std::move(done.near), false);
    EXPECT_FALSE(NeedHandshake(&finished));
  }());
}

TEST(NewDeadlineConnTest, WrapsOnlyWhereNoDeadlineWorks) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Conn>()> make;
    bool wraps;
  };
  auto pipe_end = [] { return std::move(deadline::Pipe().first); };
  boost::asio::io_context io;
  const Case cases[] = {
      {"plain socket", [&] { return NewTcpConn(tcp::socket(io)); }, true},
      {"read-deadline wrapper", [&] { return deadline::NewConn(pipe_end()); }, false},
      {"read-deadline wrapper below a replaceable layer",
       [&] { return std::make_unique<ReplaceableConn>(deadline::NewConn(pipe_end())); }, false},
      {"read-deadline wrapper below an opaque layer",
       [&] { return std::make_unique<OpaqueConn>(deadline::NewConn(pipe_end())); }, true},
      {"pipe end", pipe_end, false},
      {"pipe end below a replaceable layer",
       [&] { return std::make_unique<ReplaceableConn>(pipe_end()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.make();
    Conn* given = conn.get();
    auto result = NewDeadlineConn(std::move(conn));
    if (c.wraps) {
      EXPECT_TRUE(deadline::IsConn(result.get()));
      EXPECT_EQ(result->Upstream(), given);
    } else {
      EXPECT_EQ(result.get(), given);
    }
  }
}

}  // namespace
}  // namespace tessik::net::relay_test
