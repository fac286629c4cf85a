#include "common/net/socket_conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "testing/netbuf_test_util.h"
#include "testing/netns.h"

namespace tessik::net {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;
using testing::Sleep;
using testing::Text;
namespace asio = boost::asio;

TEST(TcpConn, ReadDeadlineLosesNoBytes) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(50ms)));
    uint8_t buf[16];
    auto r = co_await client->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    EXPECT_GE(Clock::now() - start, 50ms);
    // The timed-out read took nothing: bytes sent now all reach the reads after it.
    EXPECT_TRUE(co_await server->Write(Bytes("0123456789")));
    // Still past: fails at once until the deadline moves.
    EXPECT_FALSE(co_await client->Read(buf));
    CO_ASSERT_TRUE(client->SetReadDeadline(kNoDeadline));
    std::string got;
    while (got.size() < 10) {
      auto n = co_await client->Read(buf);
      CO_ASSERT_TRUE(n);
      got += Text({buf, *n});
    }
    EXPECT_EQ(got, "0123456789");
  }());
}

TEST(TcpConn, DeadlineSetWhileReadIsPending) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          EXPECT_TRUE(client->SetReadDeadline(DeadlineAfter(20ms)));
        },
        asio::detached);
    uint8_t buf[4];
    auto r = co_await client->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    // Moving the deadline ahead lets reads wait again; the write side is unaffected.
    EXPECT_TRUE(client->SetReadDeadline(DeadlineAfter(10s)));
    EXPECT_TRUE(co_await server->Write(Bytes("ab")));
    auto n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
  }());
}

// A connection moved to another worker's io_context waits and completes there alone: its
// deadline's timer (first made on the old one), a read woken by bytes that arrive later, and
// what arrived before the move.
TEST(TcpConn, MovedConnectionRunsOnItsNewWorker) {
  asio::io_context first;
  asio::io_context second;
  auto [client, server] = testing::TcpConnPair(first);
  uint8_t buf[16];
  RunTask(first, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(10ms)));
    EXPECT_FALSE(co_await client->Read(buf));
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(10s)));
    EXPECT_TRUE(co_await server->Write(Bytes("early")));
  }());
  ASSERT_TRUE(client->MoveTo(second.get_executor()));
  // Only the new io_context runs from here: anything left on the old one would hang.
  RunTask(second, [&]() -> asio::awaitable<void> {
    auto n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "early");
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(20ms)));
    auto timedOut = co_await client->Read(buf);
    CO_ASSERT_FALSE(timedOut);
    EXPECT_TRUE(Is(timedOut.error(), ErrTimeout()));
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(10s)));
    asio::co_spawn(
        second,
        [fd = server->NativeHandle()]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          EXPECT_EQ(::send(fd, "late", 4, MSG_NOSIGNAL), 4);
        },
        asio::detached);
    n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "late");
    EXPECT_TRUE(co_await client->Write(Bytes("back")));
  }());
  RunTask(first, [&]() -> asio::awaitable<void> {
    auto n = co_await server->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "back");
  }());
}

// A read deadline that falls due in the same pass of the reactor as the read's bytes: the read
// gets its bytes and the connection moves at once, leaving the timer's completion queued on the
// old io_context. That completion then runs there while the new one starts a read with a
// deadline of its own, on another thread, and must leave it alone (a race on the socket's
// fields that only a thread sanitizer would report; here the read's outcome shows its effect).
TEST(TcpConn, ADeadlineDueAsTheReadCompletesStaysOnTheOldWorker) {
  asio::io_context first;
  asio::io_context second;
  auto [client, server] = testing::TcpConnPair(first);
  uint8_t buf[16];
  std::optional<Result<size_t>> early;
  bool moved = false;
  const Deadline deadline = DeadlineAfter(30ms);
  ASSERT_TRUE(client->SetReadDeadline(deadline));
  asio::co_spawn(
      first,
      [&]() -> asio::awaitable<void> {
        early = co_await client->Read(buf);
        moved = client->MoveTo(second.get_executor());
      },
      asio::detached);
  first.poll();  // the read waits: nothing has arrived
  ASSERT_FALSE(early.has_value());
  ASSERT_EQ(::send(server->NativeHandle(), "now", 3, MSG_NOSIGNAL), 3);
  // Both are due before the old io_context looks again: its next pass finds the bytes and the
  // expired timer together, and completes the read first.
  std::this_thread::sleep_until(deadline + 5ms);
  pollfd readable{client->NativeHandle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  while (!early && first.run_one() > 0) {
  }
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(*early) << early->error().Text();
  EXPECT_EQ(Text({buf, **early}), "now");
  ASSERT_TRUE(moved);

  std::optional<Result<size_t>> late;
  asio::co_spawn(
      second,
      [&]() -> asio::awaitable<void> {
        if (auto st = client->SetReadDeadline(DeadlineAfter(10s)); !st) co_return;
        late = co_await client->Read(buf);
      },
      asio::detached);
  size_t stale = 0;
  std::thread old([&] { stale = first.poll(); });
  second.poll();  // the read starts and waits
  old.join();
  EXPECT_GE(stale, 1u);  // the timer's completion, left behind
  EXPECT_FALSE(late.has_value());
  ASSERT_EQ(::send(server->NativeHandle(), "late", 4, MSG_NOSIGNAL), 4);
  while (!late && second.run_one() > 0) {
  }
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(*late) << late->error().Text();
  EXPECT_EQ(Text({buf, **late}), "late");
}

// A connection with a read pending, or closed, stays where it is.
TEST(TcpConn, StaysWhileAnOperationIsPendingAndOnceClosed) {
  asio::io_context first;
  asio::io_context second;
  auto [client, server] = testing::TcpConnPair(first);
  bool read = false;
  RunTask(first, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        first,
        [&]() -> asio::awaitable<void> {
          uint8_t buf[4];
          read = (co_await client->Read(buf)).has_value();
        },
        asio::detached);
    // The read above starts before this coroutine resumes.
    co_await asio::post(first, asio::use_awaitable);
    EXPECT_FALSE(client->MoveTo(second.get_executor()));
    EXPECT_TRUE(co_await server->Write(Bytes("x")));
  }());
  // The io_context ran until the read had its byte.
  EXPECT_TRUE(read);
  ASSERT_TRUE(client->Close());
  EXPECT_FALSE(client->MoveTo(second.get_executor()));
}

// Once the peer's end was read, every later read reports it at once, after a readiness wait
// too (which the ended stream always passes).
TEST(TcpConn, ReadsAfterTheEndSeeItAtOnce) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await server->Write(Bytes("ab")));
    EXPECT_TRUE(server->Close());
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(5s)));
    uint8_t buf[8];
    auto n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "ab");
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      if (i == 2) {
        EXPECT_TRUE(co_await client->WaitReadable());
      }
      auto r = co_await client->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Text();
    }
    EXPECT_LT(Clock::now() - start, 1s);
  }());
}

// The addresses a connection's maker knows come back as they were given, whatever their form:
// the local one as an address, the peer as the system's endpoint.
TEST(TcpConn, KnownAddressesComeBackAsGiven) {
  asio::io_context io;
  std::array<uint8_t, 16> linkLocal{0xfe, 0x80};
  linkLocal[15] = 1;
  const std::vector<Addr> cases = {
      Addr::Tcp(IpAddr::V4Loopback(), 8080),
      Addr::Tcp(IpAddr::V4(0, 0, 0, 0), 0),
      Addr::Tcp(*IpAddr::Parse("::ffff:10.0.0.1"), 443),
      Addr::Tcp(IpAddr::V6(linkLocal, "1"), 53),
      Addr::Tcp(IpAddr::V6(linkLocal, "lo"), 53),
      Addr::Ip("tcp4", IpAddr::V4Loopback(), 1),
      Addr(),
  };
  for (const auto& addr : cases) {
    SCOPED_TRACE(addr.String());
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    TcpConn conn(std::move(socket), KnownAddrs{addr, std::nullopt});
    EXPECT_EQ(conn.LocalAddr(), addr);
  }
  const std::vector<std::pair<asio::ip::tcp::endpoint, Addr>> peers = {
      {{asio::ip::make_address("127.0.0.1"), 8080}, Addr::Tcp(IpAddr::V4Loopback(), 8080)},
      {{asio::ip::make_address("::ffff:10.0.0.1"), 443},
       Addr::Tcp(*IpAddr::Parse("::ffff:10.0.0.1"), 443)},
      {{asio::ip::make_address("fe80::1%1"), 53}, Addr::Tcp(IpAddr::V6(linkLocal, "1"), 53)},
  };
  for (const auto& [endpoint, addr] : peers) {
    SCOPED_TRACE(addr.String());
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    TcpConn conn(std::move(socket), KnownAddrs{std::nullopt, endpoint});
    EXPECT_EQ(conn.RemoteAddr(), addr);
  }
}

// A readiness wait by callback, started outside any task: `done()` once the callback ran.
struct CallbackWait {
  std::shared_ptr<std::optional<Status>> outcome = std::make_shared<std::optional<Status>>();
  std::shared_ptr<asio::steady_timer> wake;
  bool done() const { return outcome->has_value(); }
  asio::awaitable<Status> Outcome() {
    if (!done()) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return **outcome;
  }
};

struct CallbackWaiter final : TcpConn::ReadableWaiter {
  CallbackWait wait;
  // The unnamed owner is this waiter, which goes when this returns.
  void Ready(std::unique_ptr<ReadableWaiter>, Status st) override {
    *wait.outcome = std::move(st);
    wait.wake->cancel();
  }
};

CallbackWait StartWait(TcpConn& conn, asio::io_context& io) {
  auto waiter = std::make_unique<CallbackWaiter>();
  waiter->wait.wake =
      std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  CallbackWait w = waiter->wait;
  conn.AsyncWaitReadable(std::move(waiter));
  return w;
}

TEST(TcpConn, CallbackWaitSeesBytesDeadlineAndClose) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    // Nothing sent before the read deadline: a timeout, and not before it.
    auto start = Clock::now();
    CO_ASSERT_TRUE(client->SetReadDeadline(DeadlineAfter(50ms)));
    auto timedOut = StartWait(*client, io);
    EXPECT_FALSE(timedOut.done());
    auto st = co_await timedOut.Outcome();
    CO_ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrTimeout()));
    EXPECT_GE(Clock::now() - start, 50ms);
    // A byte sent while waiting ends the wait; one already there ends it before it returns,
    // and stays for the first read.
    CO_ASSERT_TRUE(client->SetReadDeadline(kNoDeadline));
    auto later = StartWait(*client, io);
    EXPECT_FALSE(later.done());
    EXPECT_TRUE(co_await server->Write(Bytes("x")));
    EXPECT_TRUE(co_await later.Outcome());
    auto atOnce = StartWait(*client, io);
    EXPECT_TRUE(atOnce.done());
    EXPECT_TRUE(co_await atOnce.Outcome());
    uint8_t buf[4];
    auto n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "x");
    // Closing the connection ends a pending wait.
    auto closed = StartWait(*client, io);
    EXPECT_FALSE(closed.done());
    CO_ASSERT_TRUE(client->Close());
    st = co_await closed.Outcome();
    CO_ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNetClosing()));
  }());
}

// A read without waiting takes what has arrived, as much as fits, and leaves the rest to the
// reads after it; it tells nothing there yet (0) from the end, a reset and a close (failures).
TEST(TcpConn, ReadNowTakesWhatHasArrived) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    uint8_t buf[5];
    auto none = client->ReadNow(buf);
    CO_ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(co_await server->Write(Bytes("hello world")));
    EXPECT_TRUE(co_await client->WaitReadable());
    auto n = client->ReadNow(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "hello");
    std::string rest;
    while (rest.size() < 6) {
      auto r = co_await client->Read(buf);
      CO_ASSERT_TRUE(r);
      rest += Text({buf, *r});
    }
    EXPECT_EQ(rest, " world");
    EXPECT_TRUE(server->Close());
    EXPECT_TRUE(co_await client->WaitReadable());
    auto ended = client->ReadNow(buf);
    CO_ASSERT_FALSE(ended);
    EXPECT_TRUE(Is(ended.error(), ErrEOF()));
    // The reads after it see the end too.
    auto end = co_await client->Read(buf);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF()));
    EXPECT_TRUE(client->Close());
    auto closed = client->ReadNow(buf);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
  }());
  // A peer that resets the connection.
  auto [reader, resetter] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    ::linger hard{1, 0};
    ::setsockopt(resetter->NativeHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    EXPECT_TRUE(resetter->Close());
    EXPECT_TRUE(co_await reader->WaitReadable());
    uint8_t buf[4];
    auto reset = reader->ReadNow(buf);
    CO_ASSERT_FALSE(reset);
    EXPECT_FALSE(Is(reset.error(), ErrEOF()));
    EXPECT_FALSE(reader->ReadNow(buf));
  }());
}

TEST(TcpConn, CloseEofAndHalfClose) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
    EXPECT_EQ(client->RemoteAddr().Network(), "tcp");
    // Half-close: the peer sees end of stream and can still answer.
    CO_ASSERT_TRUE(client->CloseWrite());
    uint8_t buf[8];
    auto r = co_await server->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEOF()));
    EXPECT_TRUE(co_await server->Write(Bytes("bye")));
    auto n = co_await client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "bye");
    // Close wakes a pending read.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await Sleep(10ms);
          EXPECT_TRUE(client->Close());
        },
        asio::detached);
    auto closed = co_await client->Read(buf);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
    EXPECT_FALSE(client->Close());
    EXPECT_FALSE(co_await client->Write(Bytes("x")));
  }());
}

TEST(TcpConn, GatheredWriteSendsThePartsInOrder) {
  asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    std::string large(300000, 'x');
    for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
    const std::string head = "head", tail = "tail";
    // One writev; then more parts than it takes at once, written one by one.
    std::vector<std::span<const uint8_t>> few = {Bytes(head), {}, Bytes(large), Bytes(tail)};
    std::vector<std::span<const uint8_t>> many(20, Bytes(tail));
    std::string want = head + large + tail;
    for (int i = 0; i < 20; ++i) want += tail;
    auto sent = std::make_shared<std::optional<size_t>>();
    asio::co_spawn(
        io,
        [&, sent]() -> asio::awaitable<void> {
          auto a = co_await client->WriteV(few);
          auto b = co_await client->WriteV(many);
          if (a && b) *sent = *a + *b;
        },
        asio::detached);
    std::string got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < want.size()) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      got += Text({buf.data(), *n});
    }
    EXPECT_TRUE(got == want);
    while (!sent->has_value()) co_await Sleep(1ms);
    EXPECT_EQ(**sent, want.size());
    EXPECT_TRUE(client->Close());
    auto closed = co_await client->WriteV(few);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
  }());
}

TEST(UdpConn, ReadFromWriteToAndDeadline) {
  asio::io_context io;
  auto a = NewUdpConn(testing::UdpSocket(io));
  auto b = NewUdpConn(testing::UdpSocket(io));
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto sent = co_await a->WriteTo(Bytes("ping"), b->LocalAddr());
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 4u);
    uint8_t buf[2];
    auto r = co_await b->ReadFrom(buf);  // truncated to the buffer
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 2u);
    EXPECT_EQ(r->from, a->LocalAddr());
    CO_ASSERT_TRUE(b->SetReadDeadline(DeadlineAfter(20ms)));
    auto t = co_await b->ReadFrom(buf);
    CO_ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrTimeout()));
    auto dom = co_await a->WriteTo(Bytes("x"), Addr::Domain("example.com", 53));
    EXPECT_FALSE(dom);
  }());
}

// A datagram that a packet filter refuses (EPERM) fails its own write only: the socket goes on
// sending to every other destination, and to that one once the filter lets it through.
TEST(UdpConn, RefusedDatagramFailsOnlyItsOwnWrite) {
  if (!testing::HaveProgram("nft")) GTEST_SKIP() << "nft missing";
  std::string why;
  auto ns = testing::NetNs::Create("udpperm", why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_EQ(ns->Exec({"nft", "add table inet refuse"}), 0);
  ASSERT_EQ(ns->Exec({"nft", "add chain inet refuse out { type filter hook output priority 0 ; }"}),
            0);
  ASSERT_EQ(ns->Exec({"nft", "add rule inet refuse out udp dport 9 drop"}), 0);
  std::thread inside([&] {
    ASSERT_TRUE(ns->EnterOnThisThread());
    asio::io_context io;
    auto a = NewUdpConn(testing::UdpSocket(io));
    auto b = NewUdpConn(testing::UdpSocket(io));
    RunTask(io, [&]() -> asio::awaitable<void> {
      const Addr refused = Addr::Udp(a->LocalAddr().Ip(), 9);
      for (int round = 0; round < 3; ++round) {
        auto denied = co_await a->WriteTo(Bytes("no"), refused);
        CO_ASSERT_FALSE(denied);
        EXPECT_NE(denied.error().Text().find("not permitted"), std::string::npos)
            << denied.error().Text();
        auto sent = co_await a->WriteTo(Bytes("ping"), b->LocalAddr());
        CO_ASSERT_TRUE(sent);
        uint8_t buf[8];
        auto r = co_await b->ReadFrom(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(Text(std::span(buf, r->n)), "ping");
      }
      CO_ASSERT_TRUE(ns->Exec({"nft", "flush table inet refuse"}) == 0);
      EXPECT_TRUE(co_await a->WriteTo(Bytes("now"), refused));
    }());
  });
  inside.join();
}

}  // namespace
}  // namespace tessik::net
