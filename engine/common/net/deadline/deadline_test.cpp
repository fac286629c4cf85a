#include "common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/sync/channel.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::deadline {
namespace {

using namespace std::chrono_literals;
using net::Addr;
using net::IpAddr;
using testing::FakeConn;
using testing::RunTask;
using testing::Sleep;
using testing::Text;
using testing::Until;
namespace asio = boost::asio;

void PushLater(asio::io_context& io, FakeConn* fake, std::chrono::milliseconds after,
               std::string data) {
  asio::co_spawn(
      io,
      [fake, after, data]() -> asio::awaitable<void> {
        co_await Sleep(after);
        fake->Push(data);
      },
      asio::detached);
}

TEST(DeadlineConn, TimedOutReadKeepsItsBytes) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewConn(std::move(fake));
  EXPECT_TRUE(conn->ReaderReplaceable());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto start = net::Clock::now();
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::DeadlineAfter(50ms)));
    uint8_t buf[16];
    auto r = co_await conn->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Same(ErrTimeout()));
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    EXPECT_GE(net::Clock::now() - start, 50ms);
    EXPECT_FALSE(conn->ReaderReplaceable());  // a background read is in flight
    // Bytes reaching the timed-out read are kept for the next one.
    raw->Push(std::string("0123456789"));
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::kNoDeadline));
    auto n = co_await conn->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "0123456789");
    EXPECT_TRUE(conn->ReaderReplaceable());
  }());
}

TEST(DeadlineConn, QueuedStreamResultIsSplitAcrossReads) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewConn(std::move(fake));
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::DeadlineAfter(20ms)));
    uint8_t big[16];
    auto r = co_await conn->Read(big);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    raw->Push(std::string("0123456789"));
    co_await Sleep(5ms);  // the background read delivers
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::DeadlineAfter(10s)));
    std::vector<size_t> sizes;
    std::string got;
    for (int i = 0; i < 3; ++i) {
      uint8_t small[4];
      auto n = co_await conn->Read(small);
      CO_ASSERT_TRUE(n);
      sizes.push_back(*n);
      got += Text({small, *n});
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(got, "0123456789");
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::kNoDeadline));
    EXPECT_TRUE(conn->ReaderReplaceable());  // idle again
    EXPECT_EQ(raw->reads, 1);                // one background read served all three
  }());
}

TEST(DeadlineConn, PastDeadlineFailsAtOnce) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto conn = NewConn(std::move(fake));
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(conn->SetReadDeadline(net::Clock::now() - 1s));
    uint8_t buf[4];
    auto start = net::Clock::now();
    auto r = co_await conn->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    // The inner connection never answers: only the past deadline ends the read. The bound is
    // far from any scheduling delay, yet far below a deadline that was waited for.
    EXPECT_LT(net::Clock::now() - start, 5s);
    EXPECT_TRUE(conn->Close());
  }());
}

TEST(DeadlineConn, DeadlineDuringDirectReadGoesToInner) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewConn(std::move(fake));
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto when = net::DeadlineAfter(10s);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await Sleep(5ms);
          EXPECT_TRUE(conn->SetReadDeadline(when));
          raw->Push(std::string("x"));
        },
        asio::detached);
    uint8_t buf[4];
    auto n = co_await conn->Read(buf);  // direct: no deadline when it started
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(raw->read_deadline, when);
    // Emulation is off for good: later deadlines go to the inner connection too.
    auto later = net::DeadlineAfter(20s);
    EXPECT_TRUE(conn->SetReadDeadline(later));
    EXPECT_EQ(raw->read_deadline, later);
    EXPECT_TRUE(conn->ReaderReplaceable());
  }());
}

TEST(DeadlineConn, SetDeadlineOnlyTouchesInner) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewConn(std::move(fake));
  EXPECT_TRUE(conn->SetDeadline(net::DeadlineAfter(1ms)));
  EXPECT_TRUE(conn->ReaderReplaceable());  // no emulated deadline
  RunTask(io, [&]() -> asio::awaitable<void> {
    PushLater(io, raw, 20ms, "late");
    uint8_t buf[8];
    auto n = co_await conn->Read(buf);  // not interrupted by the wrapper
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text({buf, *n}), "late");
  }());
  EXPECT_TRUE(IsConn(conn.get()));
  EXPECT_FALSE(IsConn(raw));
}

// Scripted packets for both read kinds.
class FakePackets : public net::EnhancePacketConn {
 public:
  sync::Channel<std::string> inbox{64};
  Addr from = Addr::Udp(IpAddr::V4(192, 0, 2, 1), 5353);
  Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> out) override {
    auto d = co_await inbox.Receive();
    if (!d) co_return Fail(ErrEOF());
    size_t n = std::min(out.size(), d->size());
    std::memcpy(out.data(), d->data(), n);
    co_return net::ReadFromResult{n, from};
  }
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto d = co_await inbox.Receive();
    if (!d) co_return Fail(ErrEOF());
    buf::IOBuffer b = buf::NewSize(d->size() + 1);
    b.WriteString(*d);
    co_return net::WaitReadResult{std::move(b), from};
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Addr&) override {
    co_return b.size();
  }
  Status Close() override {
    inbox.Close();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
};

TEST(DeadlinePacketConn, LatePacketIsCutToTheReader) {
  asio::io_context io;
  auto fake = std::make_unique<FakePackets>();
  auto* raw = fake.get();
  auto pc = NewNetPacketConn(std::move(fake));
  auto* need = dynamic_cast<net::ReadDeadlineNeed*>(pc.get());
  ASSERT_NE(need, nullptr);
  EXPECT_FALSE(need->NeedAdditionalReadDeadline());
  EXPECT_NE(dynamic_cast<net::EnhancePacketConn*>(pc.get()), nullptr);
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(20ms)));
    uint8_t big[16];
    auto r = co_await pc->ReadFrom(big);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout()));
    (void)raw->inbox.TrySend("0123456789");
    co_await Sleep(5ms);
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(10s)));
    uint8_t small[4];
    auto first = co_await pc->ReadFrom(small);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->n, 4u);
    EXPECT_EQ(Text({small, 4}), "0123");
    EXPECT_EQ(first->from, raw->from);
    // The other 6 bytes were dropped: the next read waits for a new packet.
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(20ms)));
    auto next = co_await pc->ReadFrom(small);
    CO_ASSERT_FALSE(next);
    EXPECT_TRUE(Is(next.error(), ErrTimeout()));
    EXPECT_TRUE(pc->Close());  // ends the background read still waiting
  }());
}

TEST(DeadlinePacketConn, EachReadKindGetsItsOwnResult) {
  asio::io_context io;
  auto fake = std::make_unique<FakePackets>();
  auto* raw = fake.get();
  auto pc = NewEnhancePacketConn(std::move(fake));
  ASSERT_NE(pc, nullptr);
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(10ms)));
    auto r = co_await pc->WaitReadFrom();  // starts a WaitReadFrom in the background
    CO_ASSERT_FALSE(r);
    (void)raw->inbox.TrySend("zero-copy");
    (void)raw->inbox.TrySend("plain");
    co_await Sleep(5ms);
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(10s)));
    // A ReadFrom must not take the queued WaitReadFrom result; it yields until that is taken.
    std::string plain;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          uint8_t buf[16];
          auto got = co_await pc->ReadFrom(buf);
          if (got) plain = Text({buf, got->n});
        },
        asio::detached);
    co_await Sleep(5ms);
    auto w = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(Text(w->data.Bytes()), "zero-copy");
    co_await Until([&] { return !plain.empty(); });
    EXPECT_EQ(plain, "plain");
    EXPECT_TRUE(pc->Close());
  }());
}

TEST(PipeDeadline, SetClearFire) {
  PipeDeadline d;
  auto open = d.Wait();
  EXPECT_FALSE(open->IsClosed());
  d.Set(net::Clock::now() - 1ms);  // already past: closes at once
  EXPECT_TRUE(open->IsClosed());
  d.Set(net::kNoDeadline);  // cleared after firing: a fresh open signal
  auto fresh = d.Wait();
  EXPECT_NE(fresh, open);
  EXPECT_FALSE(fresh->IsClosed());
  d.Set(net::DeadlineAfter(20ms));
  EXPECT_EQ(d.Wait(), fresh);  // an open signal stays in place
  for (auto until = net::Clock::now() + 10s; !fresh->IsClosed() && net::Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(fresh->IsClosed());
  // A deadline moved ahead before it fires keeps the signal open, past the first deadline. A
  // stall between the two calls that outlasts the first deadline proves nothing, so that round
  // is run again.
  bool moved = false;
  for (int round = 0; round < 20 && !moved; ++round) {
    d.Set(net::kNoDeadline);
    auto again = d.Wait();
    const auto first = net::DeadlineAfter(50ms);
    d.Set(first);
    d.Set(net::DeadlineAfter(10s));
    if (net::Clock::now() >= first) continue;
    moved = true;
    std::this_thread::sleep_until(first + 50ms);
    EXPECT_FALSE(again->IsClosed());
  }
  EXPECT_TRUE(moved) << "every round stalled past its first deadline";
}

}  // namespace
}  // namespace tessik::deadline
