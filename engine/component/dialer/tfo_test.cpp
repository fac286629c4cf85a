#include "component/dialer/tfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "component/dialer/dialer.h"
#include "testing/barrier.h"
#include "testing/coro_assert.h"
#include "testing/netns.h"

namespace tessik::dialer::tfo_test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A loopback server whose accepted connections are served on a thread of their own.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // True when a connection is waiting to be accepted.
  bool Pending() {
    boost::system::error_code ec;
    tcp::socket s = acceptor_.accept(ec);
    if (ec) return false;
    accepted_ = std::move(s);
    return true;
  }
  // Accepts (waiting a bounded while), reads `n` bytes and optionally answers.
  std::string AcceptRead(size_t n, const std::string& answer = {}) {
    for (auto until = Clock::now() + 20s; !accepted_ && Clock::now() < until;) {
      if (!Pending()) std::this_thread::sleep_for(10ms);
    }
    if (!accepted_) return "<no connection>";
    accepted_->non_blocking(false);
    std::string got(n, '\0');
    boost::system::error_code ec;
    asio::read(*accepted_, asio::buffer(got), ec);
    if (ec) return "<read failed>";
    if (!answer.empty()) asio::write(*accepted_, asio::buffer(answer), ec);
    return got;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> accepted_;
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<TfoConn> NewTfo(const std::string& address, Clock::duration window) {
  net::PlatformDialer dialer;
  return std::make_unique<TfoConn>(
      [dialer, address](context::ContextPtr ctx,
                        std::span<const uint8_t> first) mutable -> Task<Result<ConnPtr>> {
        co_return co_await dialer.DialFastOpen(ctx, "tcp", address, first);
      },
      window);
}

class TfoTest : public ::testing::Test {
 protected:
  template <typename T>
  T Run(Task<T> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }
  Workers workers_{1};
};

TEST_F(TfoTest, DialsOnFirstWriteAndCarriesTheBytes) {
  Server server;
  auto conn = Run(DialContext(context::Background(), "tcp", server.Address(), {WithTFO(true)}));
  ASSERT_TRUE(conn) << conn.error().Text();
  if (tfoUnavailable()) GTEST_SKIP() << "fast open is unavailable on this kernel";
  auto* tfo = dynamic_cast<TfoConn*>(conn->get());
  ASSERT_NE(tfo, nullptr);
  EXPECT_TRUE(tfo->NeedHandshake());
  EXPECT_TRUE(tfo->NeedAdditionalReadDeadline());
  EXPECT_EQ(tfo->Upstream(), nullptr);
  EXPECT_FALSE(tfo->WriterReplaceable());
  // Whatever the dial set going has run on the one worker by now; a connect on loopback is in
  // the server's queue as soon as it was made.
  testing::Barrier(workers_.Next());
  EXPECT_FALSE(server.Pending()) << "nothing may be sent before the first write";

  std::thread peer([&] { EXPECT_EQ(server.AcceptRead(5, "world"), "hello"); });
  Run([](TfoConn& c) -> Task<void> {
    // The read waits for the dial that the write makes.
    auto n = co_await c.Write(Bytes("hello"));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
  }(*tfo));
  peer.join();
  EXPECT_FALSE(tfo->NeedHandshake());
  EXPECT_NE(tfo->Upstream(), nullptr);
  EXPECT_TRUE(tfo->ReaderReplaceable());
  EXPECT_TRUE(tfo->RemoteAddr().String() == server.Address());
  Run([](TfoConn& c) -> Task<void> {
    std::array<uint8_t, 5> buf{};
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await c.Read(std::span(buf).subspan(got));
      CO_ASSERT_TRUE(n);
      got += *n;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "world");
  }(*tfo));
}

TEST_F(TfoTest, ReadIssuedBeforeTheWriteGetsTheAnswer) {
  Server server;
  auto tfo = NewTfo(server.Address(), 2s);
  std::thread peer([&] { EXPECT_EQ(server.AcceptRead(2, "pong"), "hi"); });
  Run([](TfoConn& c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto answer = std::make_shared<std::string>();
    auto done = std::make_shared<sync::Channel<bool>>(1);
    Spawn(ex, [&c, answer, done]() -> Task<void> {
      std::array<uint8_t, 4> buf{};
      auto n = co_await c.Read(buf);
      if (n) answer->assign(buf.begin(), buf.begin() + *n);
      (void)done->TrySend(true);
    });
    co_await SleepFor(30ms);
    auto n = co_await c.Write(Bytes("hi"));
    CO_ASSERT_TRUE(n);
    co_await done->Receive();
    EXPECT_TRUE(answer->starts_with("p")) << *answer;
  }(*tfo));
  peer.join();
}

TEST_F(TfoTest, ReadWithoutWriteGivesUpWhenTheWindowEnds) {
  Server server;
  // The window starts inside NewTfo, so the lower bound is measured from before it.
  auto start = Clock::now();
  auto tfo = NewTfo(server.Address(), 150ms);
  auto r = Run([](TfoConn& c) -> Task<Result<size_t>> {
    std::array<uint8_t, 4> buf{};
    co_return co_await c.Read(buf);
  }(*tfo));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrUnexpectedEOF()));
  EXPECT_GE(Clock::now() - start, 140ms);
  // A write after the window fails with the window's time-out.
  auto w = Run(tfo->Write(Bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().IsTimeout()) << w.error().Text();
}

TEST_F(TfoTest, CloseBeforeWrite) {
  Server server;
  auto tfo = NewTfo(server.Address(), 2s);
  EXPECT_TRUE(tfo->Close());
  auto w = Run(tfo->Write(Bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Same(ErrClosedPipe()));
  auto r = Run([](TfoConn& c) -> Task<Result<size_t>> {
    std::array<uint8_t, 1> buf{};
    co_return co_await c.Read(buf);
  }(*tfo));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrClosedPipe()));
  EXPECT_FALSE(server.Pending());
}

// Deadlines set while the connection is pending are kept: a waiting read obeys its deadline
// and the real connection takes them over once dialled.
TEST_F(TfoTest, DeadlinesSetBeforeTheDialHold) {
  Server server;
  auto tfo = NewTfo(server.Address(), 5s);
  auto start = Clock::now();
  EXPECT_TRUE(tfo->SetReadDeadline(net::DeadlineAfter(100ms)));
  auto r = Run([](TfoConn& c) -> Task<Result<size_t>> {
    std::array<uint8_t, 1> buf{};
    co_return co_await c.Read(buf);
  }(*tfo));
  ASSERT_FALSE(r);
  // The deadline's own error, not the 5 s window's; never before the deadline.
  EXPECT_TRUE(r.error().Same(ErrTimeout())) << r.error().Text();
  EXPECT_GE(Clock::now() - start, 100ms);

  std::thread peer([&] { EXPECT_EQ(server.AcceptRead(3), "abc"); });
  auto after = Run([](TfoConn& c) -> Task<Result<size_t>> {
    // Set on the worker right before the write that dials, so however late this task runs the
    // dial has the whole second.
    EXPECT_TRUE(c.SetDeadline(net::DeadlineAfter(1s)));
    auto w = co_await c.Write(Bytes("abc"));
    if (!w) co_return w;
    std::array<uint8_t, 1> buf{};
    co_return co_await c.Read(buf);  // the server stays silent
  }(*tfo));
  peer.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Same(ErrTimeout())) << after.error().Text();

  auto late = NewTfo(server.Address(), 5s);
  EXPECT_TRUE(late->SetWriteDeadline(net::DeadlineAfter(-1s)));
  auto w = Run(late->Write(Bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Same(ErrTimeout()));
}

TEST(TfoNetnsTest, SecondConnectionCarriesDataInTheSyn) {
  std::string why;
  auto ns = testing::NetNs::Create("tfo", why);
  if (!ns) GTEST_SKIP() << why;
  if (tfoUnavailable()) GTEST_SKIP() << "fast open is unavailable on this kernel";
  ASSERT_EQ(ns->Exec({"sysctl", "-qw", "net.ipv4.tcp_fastopen=3"}), 0);

  auto acceptor = BlockOn(ns->Executor(), []() -> Task<std::unique_ptr<tcp::acceptor>> {
    auto a = std::make_unique<tcp::acceptor>(co_await asio::this_coro::executor,
                                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int qlen = 16;
    ::setsockopt(a->native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
    co_return a;
  }());
  std::string address = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());

  for (int round = 0; round < 2; ++round) {
    auto got =
        BlockOn(ns->Executor(), [](tcp::acceptor& a, std::string address) -> Task<std::string> {
          std::vector<Option> options = {WithTFO(true)};
          auto conn = co_await DialContext(context::Background(), "tcp", address, options);
          if (!conn) co_return conn.error().Text();
          std::string early = "early";
          auto w = co_await (*conn)->Write(Bytes(early));
          if (!w) co_return w.error().Text();
          auto peer = co_await a.async_accept(asio::use_awaitable);
          std::string data(5, '\0');
          co_await asio::async_read(peer, asio::buffer(data), asio::use_awaitable);
          co_return data;
        }(*acceptor, address));
    EXPECT_EQ(got, "early");
  }
  EXPECT_GE(testing::ReadNetstatCounter(*ns, "TcpExt", "TCPFastOpenPassive"), 1);
  EXPECT_GE(testing::ReadNetstatCounter(*ns, "TcpExt", "TCPFastOpenActive"), 1);
  BlockOn(ns->Executor(), [](std::unique_ptr<tcp::acceptor> a) -> Task<void> {
    a.reset();
    co_return;
  }(std::move(acceptor)));
}

}  // namespace
}  // namespace tessik::dialer::tfo_test
