#include "common/net/stream_wrappers.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/write.hpp>

#include "common/net/bind_packet_conn.h"
#include "common/net/listener.h"
#include "common/net/socket_conn.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "testing/recording_conn.h"

namespace tessik::net {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeConn;
using testing::RunTask;
using testing::Text;
namespace asio = boost::asio;

std::string Str(std::span<const uint8_t> b) {
  return Text(b);
}

TEST(BufferedConn, NewKeepsAnExistingOne) {
  auto first = NewBufferedConn(std::make_unique<FakeConn>());
  Conn* raw = first.get();
  auto again = NewBufferedConn(std::move(first));
  EXPECT_EQ(again.get(), raw);
  auto* bc = dynamic_cast<BufferedConn*>(raw);
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->Peeked());
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_TRUE(bc->WriterReplaceable());
}

TEST(BufferedConn, PeekThenReadCachedThenDirect) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  raw->Push(std::string("0123456789"));
  raw->Push(std::string("after"));
  auto conn = NewBufferedConn(std::move(fake));
  auto* bc = static_cast<BufferedConn*>(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto peek = co_await bc->Peek(4);
    CO_ASSERT_TRUE(peek);
    EXPECT_EQ(Str(*peek), "0123");
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(bc->Buffered(), 10u);
    EXPECT_FALSE(bc->ReaderReplaceable());
    buf::IOBuffer cached = bc->ReadCached();
    EXPECT_EQ(Str(cached.Bytes()), "0123456789");
    EXPECT_EQ(bc->Buffered(), 0u);
    EXPECT_NE(bc->Reader(), nullptr);
    buf::IOBuffer none = bc->ReadCached();
    EXPECT_FALSE(none.HasStorage());
    EXPECT_EQ(bc->Reader(), nullptr);  // dropped for good
    uint8_t buf[16];
    auto n = co_await bc->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Str({buf, *n}), "after");
  }());
}

TEST(BufferedConn, PeekMarksPeekedEvenOnTimeout) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(ErrTimeout());
  auto conn = NewBufferedConn(std::move(fake));
  auto* bc = static_cast<BufferedConn*>(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto peek = co_await bc->Peek(1);
    CO_ASSERT_FALSE(peek);
    EXPECT_TRUE(Is(peek.error(), ErrTimeout()));
    EXPECT_TRUE(bc->Peeked());
    bc->ResetPeeked();
    EXPECT_FALSE(bc->Peeked());
    auto big = co_await bc->Peek(4097);
    CO_ASSERT_FALSE(big);
    EXPECT_TRUE(Is(big.error(), ErrBufferFull()));
  }());
}

// Over a bare socket the reader waits for the client without a buffer of its own: the waits
// must still obey the read deadline, hand on what arrives later intact, and report the end of
// the stream.
TEST(BufferedConn, OverASocketPeekWaitsForTheClient) {
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    using asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket s(io);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto client = NewTcpConn(std::move(s));
    auto owned = NewBufferedConn(NewTcpConn(co_await acceptor.async_accept(asio::use_awaitable)));
    auto& conn = static_cast<BufferedConn&>(*owned);

    (void)conn.SetReadDeadline(DeadlineAfter(20ms));
    auto silent = co_await conn.Peek(1);
    CO_ASSERT_FALSE(silent);
    EXPECT_TRUE(Is(silent.error(), ErrTimeout()));
    EXPECT_EQ(conn.Buffered(), 0u);

    (void)conn.SetReadDeadline(kNoDeadline);
    CO_ASSERT_TRUE(co_await client->Write(Bytes("hello")));
    auto peeked = co_await conn.Peek(5);
    CO_ASSERT_TRUE(peeked);
    EXPECT_EQ(Str(*peeked), "hello");
    std::array<uint8_t, 8> out{};
    auto n = co_await conn.Read(out);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Str(std::span(out).first(*n)), "hello");

    (void)client->Close();
    auto end = co_await conn.Peek(1);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF()));
  }());
}

TEST(BufferedConn, ReadByteUnreadByteDiscard) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("abcdef"));
  auto conn = NewBufferedConn(std::move(fake));
  auto* bc = static_cast<BufferedConn*>(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto b = co_await bc->ReadByte();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(*b, 'a');
    EXPECT_TRUE(bc->UnreadByte());
    EXPECT_FALSE(bc->UnreadByte());
    auto skipped = co_await bc->Discard(2);
    CO_ASSERT_TRUE(skipped);
    uint8_t buf[8];
    auto n = co_await bc->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Str({buf, *n}), "cdef");
  }());
}

TEST(BufferedConn, WarpWithBioReader) {
  asio::io_context io;
  auto empty_reader = std::make_shared<BufReader>(nullptr);
  auto plain = std::make_unique<FakeConn>();
  Conn* raw = plain.get();
  auto same = WarpConnWithBioReader(std::move(plain), empty_reader);
  EXPECT_EQ(same.get(), raw);

  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("hello"));
  auto conn = NewBufferedConn(std::move(fake));
  auto* bc = static_cast<BufferedConn*>(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> { CO_ASSERT_TRUE(co_await bc->Peek(5)); }());
  auto reader = bc->Reader();
  auto kept = WarpConnWithBioReader(std::move(conn), reader);
  EXPECT_EQ(kept.get(), static_cast<Conn*>(bc));

  auto other = WarpConnWithBioReader(std::make_unique<FakeConn>(), reader);
  auto* wrapped = dynamic_cast<BufferedConn*>(other.get());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_TRUE(wrapped->Peeked());
  EXPECT_EQ(wrapped->Buffered(), 5u);
}

// A reader that only waits holds no buffer: it takes one when the socket has bytes and gives it
// back once they are read.
TEST(BufferedConn, HoldsABufferOnlyWhileBytesWait) {
  asio::io_context io;
  auto [ours, peer] = testing::TcpSocketPair(io);
  auto conn = NewTcpConn(std::move(ours));
  BufReader reader(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    (void)conn->SetReadDeadline(DeadlineAfter(5ms));
    auto quiet = co_await reader.Peek(1);
    EXPECT_FALSE(quiet);
    EXPECT_FALSE(reader.HoldsBuffer());
    (void)conn->SetReadDeadline(kNoDeadline);
    co_await asio::async_write(peer, asio::buffer(std::string_view("hi")), asio::use_awaitable);
    auto peeked = co_await reader.Peek(2);
    CO_ASSERT_TRUE(peeked);
    EXPECT_EQ(Str(*peeked), "hi");
    EXPECT_TRUE(reader.HoldsBuffer());
    uint8_t out[1];
    CO_ASSERT_TRUE(co_await reader.Read(out));
    EXPECT_TRUE(reader.HoldsBuffer());
    CO_ASSERT_TRUE(co_await reader.Read(out));
    EXPECT_EQ(out[0], 'i');
    EXPECT_FALSE(reader.HoldsBuffer());
    // A byte put back needs the buffer again.
    EXPECT_TRUE(reader.UnreadByte());
    auto again = co_await reader.ReadByte();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(*again, 'i');
  }());
}

TEST(BufferedConn, AppendData) {
  BufReader r(nullptr);
  r.SetPositionsForTest(4000, 4090);
  std::vector<uint8_t> hundred(100, 'x');
  EXPECT_TRUE(r.AppendData(hundred));
  EXPECT_EQ(r.ReadPos(), 0u);
  EXPECT_EQ(r.WritePos(), 190u);
  BufReader full(nullptr);
  full.SetPositionsForTest(0, 4000);
  EXPECT_FALSE(full.AppendData(hundred));
  EXPECT_EQ(full.WritePos(), 4000u);
}

TEST(CachedConn, DeliversCacheFirst) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("conn"));
  auto conn = NewCachedConn(std::move(fake), {'1', '2', '3', '4', '5'});
  RunTask(io, [&]() -> asio::awaitable<void> {
    uint8_t buf[3];
    EXPECT_FALSE(conn->ReaderReplaceable());
    auto a = co_await conn->Read(buf);
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(Str({buf, *a}), "123");
    auto b = co_await conn->Read(buf);
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(Str({buf, *b}), "45");
    EXPECT_TRUE(conn->ReaderReplaceable());
    auto c = co_await conn->Read(buf);
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(Str({buf, *c}), "con");
  }());
  // The buffer form takes the cache first too.
  auto fakeB = std::make_unique<FakeConn>();
  fakeB->Push(std::string("conn"));
  fakeB->Push(ErrEOF());
  auto viaBuffer = NewCachedConn(std::move(fakeB), {'1', '2'});
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto b = buf::NewSize(16);
    CO_ASSERT_TRUE(co_await viaBuffer->ReadBuffer(b));
    EXPECT_EQ(Str(b.Bytes()), "12");
    auto c = buf::NewSize(16);
    CO_ASSERT_TRUE(co_await viaBuffer->ReadBuffer(c));
    EXPECT_EQ(Str(c.Bytes()), "conn");
  }());
  auto cached = NewCachedConn(std::make_unique<FakeConn>(), {'x', 'y'});
  EXPECT_EQ(Str(cached->ReadCached().Bytes()), "xy");
  EXPECT_FALSE(cached->ReadCached().HasStorage());
}

// Wrappers whose writes are the wrapped connection's pass a gathered write on as one.
TEST(CachedConn, GatheredWritesStayGatheredBelowBothReaders) {
  asio::io_context io;
  auto recordingA = std::make_unique<testing::RecordingConn>();
  auto recordingB = std::make_unique<testing::RecordingConn>();
  auto* a = recordingA.get();
  auto* b = recordingB.get();
  std::unique_ptr<Conn> buffered = NewBufferedConn(std::move(recordingA));
  std::unique_ptr<Conn> cached = NewCachedConn(std::move(recordingB), {'x'});
  RunTask(io, [&]() -> asio::awaitable<void> {
    const std::string head = "head", body = "body";
    const std::array<std::span<const uint8_t>, 2> parts = {Bytes(head), Bytes(body)};
    for (Conn* conn : {buffered.get(), cached.get()}) {
      auto n = co_await conn->WriteV(parts);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, 8u);
    }
  }());
  EXPECT_EQ(a->writes, std::vector<std::string>{"headbody"});
  EXPECT_EQ(b->writes, std::vector<std::string>{"headbody"});
}

TEST(EarlyConn, FailedResponseFailsEveryRead) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  int calls = 0;
  auto conn = NewEarlyConn(std::move(fake), [&]() -> Awaitable<Status> {
    ++calls;
    co_return Fail("bad response");
  });
  auto* early = static_cast<EarlyConnWrapper*>(conn.get());
  EXPECT_FALSE(early->ReaderReplaceable());
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
  RunTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await conn->Write(Bytes("early data")));
    uint8_t buf[4];
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "bad response");
    }
  }());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(raw->written, "early data");
  EXPECT_FALSE(early->Success());
}

TEST(EarlyConn, ResponseRunsOnceForConcurrentReaders) {
  asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("ab"));
  int calls = 0;
  auto conn = NewEarlyConn(std::move(fake), [&]() -> Awaitable<Status> {
    ++calls;
    co_await testing::Sleep(5ms);
    co_return Status{};
  });
  auto* early = static_cast<EarlyConnWrapper*>(conn.get());
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await early->Response()); },
        asio::detached);
    uint8_t buf[4];
    auto r = co_await conn->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2u);
  }());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(early->Success());
  EXPECT_TRUE(early->ReaderReplaceable());
}

TEST(RefConn, KeepsReferentAndForwards) {
  auto referent = std::make_shared<int>(1);
  std::weak_ptr<int> watch = referent;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewRefConn(std::move(fake), std::move(referent));
  EXPECT_EQ(conn->RemoteAddr(), raw->remote);
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(raw->closed);
  EXPECT_FALSE(watch.expired());
  conn.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(BindPacketConn, StreamOverPackets) {
  asio::io_context io;
  auto server = NewUdpConn(testing::UdpSocket(io));
  auto client_sock = NewUdpConn(testing::UdpSocket(io));
  Addr client_addr = client_sock->LocalAddr();
  auto conn = NewBindPacketConn(std::move(client_sock), server->LocalAddr());
  EXPECT_EQ(conn->RemoteAddr(), server->LocalAddr());
  EXPECT_EQ(conn->LocalAddr(), client_addr);
  EXPECT_EQ(conn->UpstreamConn(), nullptr);
  EXPECT_NE(dynamic_cast<PacketConn*>(conn->Upstream()), nullptr);
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await conn->Write(Bytes("query")));
    uint8_t buf[16];
    auto got = co_await server->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Str({buf, got->n}), "query");
    CO_ASSERT_TRUE(co_await server->WriteTo(Bytes("answer"), got->from));
    auto n = co_await conn->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Str({buf, *n}), "answer");
  }());
}

// A packet connection without a local address.
class NoAddrPacketConn : public EnhancePacketConn {
 public:
  Awaitable<Result<ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(ErrEOF());
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Addr&) override {
    co_return b.size();
  }
  Awaitable<Result<WaitReadResult>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  Status Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
};

TEST(BindPacketConn, LocalAddrDefaultsToAnyPortZero) {
  auto conn = NewBindPacketConn(std::make_unique<NoAddrPacketConn>(),
                                Addr::Udp(IpAddr::V4(1, 1, 1, 1), 53));
  EXPECT_EQ(conn->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(conn->LocalAddr().Network(), "udp");
}

TEST(HandleContextListener, CloseBeforeAccept) {
  asio::io_context io;
  auto inner = TcpListener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(inner);
  auto listener = NewHandleContextListener(
      context::Background(), std::move(*inner),
      [](context::ContextPtr, std::unique_ptr<Conn> c) -> Awaitable<Result<std::unique_ptr<Conn>>> {
        co_return std::move(c);
      },
      nullptr);
  EXPECT_TRUE(listener->Close());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto r = co_await listener->Accept();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "use of closed network connection");
  }());
}

TEST(HandleContextListener, HandsOutOnlySuccessfulHandshakes) {
  asio::io_context io;
  auto inner = TcpListener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(inner);
  Addr addr = (*inner)->Addr();
  std::vector<std::string> panics;
  auto listener = NewHandleContextListener(
      context::Background(), std::move(*inner),
      [](context::ContextPtr, std::unique_ptr<Conn> c) -> Awaitable<Result<std::unique_ptr<Conn>>> {
        uint8_t first[1];
        auto n = co_await c->Read(first);
        if (!n) co_return Fail(n.error());
        if (first[0] == 'p') throw std::runtime_error("handshake blew up");
        if (first[0] != 'g') {
          (void)c->Close();
          co_return Fail("bad hello");
        }
        co_return std::move(c);
      },
      [&](const std::string& f) { panics.push_back(f); });
  RunTask(io, [&]() -> asio::awaitable<void> {
    using asio::ip::tcp;
    tcp::endpoint ep(ToAsio(addr.Ip()), addr.Port());
    std::vector<std::unique_ptr<TcpConn>> clients;
    for (const char* hello : {"b", "p", "g"}) {
      tcp::socket s(io);
      co_await s.async_connect(ep, asio::use_awaitable);
      auto c = NewTcpConn(std::move(s));
      CO_ASSERT_TRUE(co_await c->Write(Bytes(hello)));
      clients.push_back(std::move(c));
    }
    auto accepted = co_await listener->Accept();
    CO_ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->RemoteAddr(), clients[2]->LocalAddr());
    EXPECT_TRUE(listener->Close());
  }());
  EXPECT_EQ(panics, std::vector<std::string>{"handshake blew up"});
}

TEST(SetupContextForConn, CancelClosesAndReplacesTheError) {
  asio::io_context io;
  auto [a, b] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto done = co_await SetupContextForConn(ctx, *a);
    asio::co_spawn(
        io,
        [cancel = cancel]() -> asio::awaitable<void> {
          co_await testing::Sleep(10ms);
          cancel();
        },
        asio::detached);
    uint8_t buf[4];
    auto r = co_await a->Read(buf);  // the handshake read, cut short by the close
    std::optional<Error> err;
    if (!r) err = r.error();
    co_await done(&err);
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, context::ErrCanceled()));
  }());
}

TEST(SetupContextForConn, DoneFirstThenCancelDoesNothing) {
  asio::io_context io;
  auto [a, b] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto done = co_await SetupContextForConn(ctx, *a);
    std::optional<Error> err;
    co_await done(&err);
    cancel();
    co_await testing::Sleep(5ms);
    EXPECT_FALSE(err.has_value());
    CO_ASSERT_TRUE(co_await b->Write(Bytes("ok")));
    uint8_t buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(r);
  }());
}

}  // namespace
}  // namespace tessik::net
