#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/buf/io_buffer.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/run_on.h"
#include "testing/barrier.h"
#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "testing/recording_conn.h"
#include "transport/anytls/client.h"
#include "transport/anytls/padding.h"
#include "transport/anytls/pool.h"
#include "transport/anytls/session.h"

namespace tessik::anytls::anytls_test {
namespace {

using testing::RecordingConn;
using namespace std::chrono_literals;

std::string Frame(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
  std::string out(kHeaderSize, '\0');
  RawHeader{cmd, sid, static_cast<uint16_t>(payload.size())}.Put(
      reinterpret_cast<uint8_t*>(out.data()));
  return out + std::string(payload);
}

struct Parsed {
  uint8_t cmd;
  uint32_t sid;
  std::string payload;
};

std::vector<Parsed> Frames(std::string_view bytes) {
  std::vector<Parsed> out;
  while (bytes.size() >= kHeaderSize) {
    auto h = RawHeader::Parse(std::span<const uint8_t, kHeaderSize>(
        reinterpret_cast<const uint8_t*>(bytes.data()), kHeaderSize));
    out.push_back({h.cmd, h.streamId, std::string(bytes.substr(kHeaderSize, h.length))});
    bytes.remove_prefix(std::min(bytes.size(), kHeaderSize + h.length));
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<PaddingSlot> Slot(std::string_view scheme) {
  auto slot = std::make_shared<PaddingSlot>();
  EXPECT_TRUE(UpdatePaddingScheme(scheme, *slot));
  return slot;
}

TEST(AnyTLSPadding, DefaultSchemeAndValidity) {
  EXPECT_EQ(DefaultPaddingScheme().size(), 137u);
  auto factory = PaddingFactory::New(DefaultPaddingScheme());
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->Stop(), 8u);
  EXPECT_EQ(factory->Md5(), Md5Hex(DefaultPaddingScheme()));
  EXPECT_EQ(factory->Md5().size(), 32u);
  EXPECT_EQ(AuthPaddingLength(*factory), 30);
  for (std::string_view bad : {"", "0=1-2", "stop=x", "stop=8x", "stop", "\n\n"}) {
    EXPECT_FALSE(PaddingFactory::New(bad)) << bad;
  }
  EXPECT_TRUE(PaddingFactory::New("stop=-1"));
  // A packet-0 size above what the first server read holds is capped.
  EXPECT_EQ(AuthPaddingLength(*PaddingFactory::New("stop=1\n0=20000-20000")), 16350);
  EXPECT_EQ(AuthPaddingLength(*PaddingFactory::New("stop=1\n0=c")), 0);
}

TEST(AnyTLSPadding, SizeItems) {
  auto factory =
      PaddingFactory::New("stop=9\n1=400-100,0-100,-5-10,100,,c, 5-6\n2=70000-70000,7-7\n01=5-5");
  ASSERT_TRUE(factory);
  for (int round = 0; round < 50; ++round) {
    auto sizes = factory->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_GE(sizes[0], 100);
    EXPECT_LT(sizes[0], 400);
    EXPECT_EQ(sizes[1], kCheckMark);
  }
  // A size a Padding frame's 16-bit length cannot fill is a bad item.
  EXPECT_EQ(factory->GenerateRecordPayloadSizes(2), std::vector<int64_t>{7});
  // Packet numbers are canonical: "01" is no packet.
  EXPECT_TRUE(factory->GenerateRecordPayloadSizes(3).empty());
}

TEST(AnyTLSPadding, StringMapRoundTrip) {
  StringMap map{{"a", "1"}, {"b", "x=y\r"}, {"c", ""}};
  EXPECT_EQ(StringMapFromBytes(ToBytes(map)), map);
  EXPECT_EQ(StringMapFromBytes("k=1\nnoequals\nk=2"), (StringMap{{"k", "2"}}));
}

struct ShapeCase {
  std::string scheme;
  size_t bytes;
  // Record lengths expected; 0 means "drawn" (checked by the range below).
  std::vector<size_t> records;
  size_t drawnLow = 0, drawnHigh = 0;
};

TEST(AnyTLSPadding, ShapingTable) {
  const std::vector<ShapeCase> cases = {
      {"stop=2\n1=104-104", 100, {100}},   // pad 4: too small for a frame
      {"stop=2\n1=108-108", 100, {108}},   // pad 8: a Padding frame of 1
      {"stop=2\n1=50-50", 120, {50, 70}},  // the rest goes in one more write
      {"stop=2\n1=9-9,500-1000", 20, {9, 0}, 500, 1000},
      {"stop=2\n1=400-500,c,500-1000", 300, {0}, 400, 500},
      {"stop=2\n1=10-10,30-30", 10, {10, 37}},  // nothing left: a pure Padding frame
      {"stop=2\n5=10-10", 100, {100}},          // no line for packet 1
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    RecordingConn conn;
    auto factory = PaddingFactory::New(c.scheme);
    ASSERT_TRUE(factory);
    std::string data(c.bytes, 'd');
    testing::RunTask(io, [&]() -> Task<void> {
      auto st = co_await WriteShaped(*factory, 1, Bytes(data), conn);
      EXPECT_TRUE(st);
    }());
    ASSERT_EQ(conn.writes.size(), c.records.size()) << c.scheme;
    std::string joined;
    for (size_t i = 0; i < c.records.size(); ++i) {
      if (c.records[i] == 0) {
        EXPECT_GE(conn.writes[i].size(), c.drawnLow) << c.scheme;
        EXPECT_LT(conn.writes[i].size(), c.drawnHigh) << c.scheme;
      } else {
        EXPECT_EQ(conn.writes[i].size(), c.records[i]) << c.scheme;
      }
      joined += conn.writes[i];
    }
    // The data comes first, then only well-formed Padding frames.
    ASSERT_GE(joined.size(), data.size());
    EXPECT_EQ(joined.substr(0, data.size()), data);
    for (const auto& f : Frames(joined.substr(data.size()))) {
      EXPECT_EQ(f.cmd, cmdWaste);
      EXPECT_EQ(f.payload, std::string(f.payload.size(), '\0'));
    }
  }
}

TEST(AnyTLSClient, AuthenticationPacket) {
  std::array<uint8_t, 32> digest{};
  digest.fill(0xab);
  auto packet = AuthPacket(digest, *PaddingFactory::New(DefaultPaddingScheme()));
  ASSERT_EQ(packet.size(), 64u);
  EXPECT_EQ(packet[32], 0x00);
  EXPECT_EQ(packet[33], 0x1e);
  EXPECT_EQ(std::count(packet.begin() + 34, packet.end(), 0), 30);
}

TEST(AnyTLSSession, FirstWriteCarriesSettingsOpenAndData) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  auto slot = Slot("stop=0");
  testing::RunTask(io, [&]() -> Task<void> {
    auto s = Session::NewClient(std::move(fake), co_await asio::this_coro::executor, slot);
    co_await s->Run();
    auto stream = co_await s->OpenStream();
    CO_ASSERT_TRUE(stream);
    EXPECT_TRUE(raw->writes.empty());
    auto n = co_await (*stream)->Write(Bytes("hello"));
    CO_ASSERT_TRUE(n);
    CO_ASSERT_TRUE(raw->writes.size() == 1u);
    auto frames = Frames(raw->writes[0]);
    CO_ASSERT_TRUE(frames.size() == 3u);
    EXPECT_EQ(frames[0].cmd, cmdSettings);
    EXPECT_EQ(frames[0].sid, 0u);
    EXPECT_EQ(
        StringMapFromBytes(frames[0].payload),
        (StringMap{{"v", "2"}, {"client", "velmora/1.10.0"}, {"padding-md5", Md5Hex("stop=0")}}));
    EXPECT_EQ(frames[1].cmd, cmdSYN);
    EXPECT_EQ(frames[1].sid, 1u);
    EXPECT_EQ(frames[2].cmd, cmdPSH);
    EXPECT_EQ(frames[2].payload, "hello");
    // A later stream's Open frame also waits for its first data.
    auto second = co_await s->OpenStream();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(raw->writes.size(), 1u);
    (void)co_await (*second)->Write(Bytes("x"));
    EXPECT_EQ(raw->writes.size(), 2u);
    EXPECT_EQ(raw->writes.back(), Frame(cmdSYN, 2) + Frame(cmdPSH, 2, "x"));
    (void)(*stream)->Close();
    EXPECT_FALSE((*stream)->Close());  // the second close sends nothing
    co_await testing::Until([&] { return raw->writes.size() == 3; });
    EXPECT_EQ(raw->writes.back(), Frame(cmdFIN, 1));
    EXPECT_TRUE(s->Close());
    EXPECT_FALSE(s->Close());
  }());
}

// The relay's buffers come with room in front: the Data header goes there, and the frame on the
// wire is the one a plain write makes; a buffer without room is copied as a plain write.
TEST(AnyTLSSession, BufferWritesPutTheHeaderInPlace) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto s =
        Session::NewClient(std::move(fake), co_await asio::this_coro::executor, Slot("stop=0"));
    co_await s->Run();
    auto stream = co_await s->OpenStream();
    CO_ASSERT_TRUE(stream);
    CO_ASSERT_TRUE(co_await (*stream)->Write(Bytes("first")));
    EXPECT_EQ(net::CalculateHeadroom(stream->get()).front_headroom, kHeaderSize);
    const std::string payload(40000, 'q');
    auto roomy = buf::IOBuffer::New(kHeaderSize + payload.size());
    roomy.Reset(kHeaderSize);
    roomy.WriteString(payload);
    CO_ASSERT_TRUE(co_await (*stream)->WriteBuffer(std::move(roomy)));
    auto tight = buf::IOBuffer::New(3);
    tight.WriteString("end");
    CO_ASSERT_TRUE(co_await (*stream)->WriteBuffer(std::move(tight)));
    CO_ASSERT_TRUE(co_await (*stream)->WriteBuffer(buf::IOBuffer::New(8)));  // empty: nothing
    CO_ASSERT_TRUE(raw->writes.size() == 3u);
    EXPECT_EQ(raw->writes[1], Frame(cmdPSH, 1, payload));
    EXPECT_EQ(raw->writes[2], Frame(cmdPSH, 1, "end"));
    (void)(*stream)->Close();
    auto late = buf::IOBuffer::New(16);
    late.Reset(kHeaderSize);
    late.WriteString("late");
    EXPECT_FALSE(co_await (*stream)->WriteBuffer(std::move(late)));
    (void)s->Close();
  }());
}

TEST(AnyTLSSession, ClientShapesItsFirstPacket) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  auto slot = std::make_shared<PaddingSlot>();
  ASSERT_TRUE(UpdatePaddingScheme(DefaultPaddingScheme(), *slot));
  testing::RunTask(io, [&]() -> Task<void> {
    auto s = Session::NewClient(std::move(fake), co_await asio::this_coro::executor, slot);
    co_await s->Run();
    auto stream = co_await s->OpenStream();
    CO_ASSERT_TRUE(stream);
    (void)co_await (*stream)->Write(Bytes("abc"));
    // Packet 1: one record of 100 to 399 bytes; a shortfall under 8 bytes cannot be a Padding
    // frame, so the record may stay up to 7 bytes below the size drawn (its frames take 94).
    CO_ASSERT_TRUE(raw->writes.size() == 1u);
    EXPECT_GE(raw->writes[0].size(), 100u - 7);
    EXPECT_LT(raw->writes[0].size(), 400u);
    std::string big(3000, 'x');
    (void)co_await (*stream)->Write(Bytes(big));
    // Packet 2: 400-499, then 500-999 records while data remains.
    CO_ASSERT_TRUE(raw->writes.size() >= 3u);
    EXPECT_GE(raw->writes[1].size(), 400u);
    EXPECT_LT(raw->writes[1].size(), 500u);
    (void)s->Close();
  }());
}

TEST(AnyTLSSession, ServerAnswersOpenBeforeSettingsWithOneAlert) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  raw->Push(Frame(cmdSYN, 1) + Frame(cmdPSH, 1, "x"));
  testing::RunTask(io, [&]() -> Task<void> {
    int opened = 0;
    auto handler = [&opened](std::unique_ptr<Stream>) -> Task<void> {
      ++opened;
      co_return;
    };
    auto s = Session::NewServer(std::move(fake), co_await asio::this_coro::executor,
                                Slot(DefaultPaddingScheme()), handler);
    co_await s->Run();
    (void)s->Close();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(raw->written, Frame(cmdAlert, 0, kNoSettingsAlert));
  }());
}

TEST(AnyTLSSession, ServerSettingsFramesAndStreams) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  auto slot = Slot(DefaultPaddingScheme());
  const std::string md5 = slot->Load()->Md5();
  raw->Push(Frame(cmdSettings, 0, "v=3\npadding-md5=" + md5) + Frame(cmdSYN, 1) + Frame(cmdSYN, 1) +
            Frame(11, 0, "AAAAA") + Frame(cmdPSH, 9, "lost") + Frame(cmdHeartRequest, 7) +
            Frame(cmdPSH, 1, std::string(300, 'p')));
  testing::RunTask(io, [&]() -> Task<void> {
    int opened = 0;
    std::vector<size_t> reads;
    bool done = false;
    auto handler = [&](std::unique_ptr<Stream> stream) -> Task<void> {
      ++opened;
      auto ok = co_await stream->HandshakeSuccess();
      EXPECT_TRUE(ok);
      EXPECT_TRUE(co_await stream->HandshakeFailure(Error::New("late")));
      uint8_t buf[100];
      for (int i = 0; i < 3; ++i) {
        auto n = co_await stream->Read(buf);
        if (!n) break;
        reads.push_back(*n);
      }
      done = true;
    };
    auto s = Session::NewServer(std::move(fake), co_await asio::this_coro::executor, slot, handler);
    auto run = [s]() -> Task<void> { co_await s->Run(); };
    Spawn(co_await asio::this_coro::executor, std::move(run));
    co_await testing::Until([&] { return done; });
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(reads, (std::vector<size_t>{100, 100, 100}));
    EXPECT_EQ(s->PeerVersion(), 3);
    auto frames = Frames(raw->written);
    CO_ASSERT_TRUE(frames.size() >= 3u);
    // No scheme update (same digest), the server's "v=2", the heartbeat reply, one Open
    // result: the second report of the stream sends nothing.
    EXPECT_EQ(frames[0].cmd, cmdServerSettings);
    EXPECT_EQ(frames[0].payload, "v=2");
    int heart = 0, synack = 0;
    for (const auto& f : frames) {
      if (f.cmd == cmdHeartResponse && f.sid == 7) ++heart;
      if (f.cmd == cmdSYNACK && f.sid == 1 && f.payload.empty()) ++synack;
      EXPECT_NE(f.cmd, cmdUpdatePaddingScheme);
    }
    EXPECT_EQ(heart, 1);
    EXPECT_EQ(synack, 1);
    (void)s->Close();
  }());
}

// A copy reading a stream as a read waiter gets each Data frame's payload whole, in a buffer of
// the frame's size, or with the room around the bytes it asked for; then the error a read gets.
// The frames start in the bytes read with the authentication and go on in the connection's,
// the split inside a header.
TEST(AnyTLSSession, StreamHandsFramesToAReadWaiter) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  const std::string md5 = Slot(DefaultPaddingScheme())->Load()->Md5();
  const std::string opening = Frame(cmdSettings, 0, "v=2\npadding-md5=" + md5) + Frame(cmdSYN, 1);
  const std::string frames =
      opening + Frame(cmdPSH, 1, "hello") + Frame(cmdPSH, 1, "world!") + Frame(cmdFIN, 1);
  const std::string early = frames.substr(0, opening.size() + 3);
  raw->Push(frames.substr(early.size()));
  testing::RunTask(io, [&]() -> Task<void> {
    std::vector<std::string> got;
    std::optional<Error> end;
    auto handler = [&](std::unique_ptr<Stream> stream) -> Task<void> {
      auto* waiter = net::FindStreamReadWaiter(stream.get());
      CO_ASSERT_TRUE(waiter != nullptr);
      EXPECT_FALSE(waiter->InitializeReadWaiter({}));
      auto whole = co_await waiter->WaitReadBuffer();
      CO_ASSERT_TRUE(whole);
      got.push_back(testing::Text(whole->Bytes()));
      EXPECT_EQ(whole->Cap(), 5u);
      EXPECT_FALSE(waiter->InitializeReadWaiter({.front_headroom = 3, .rear_headroom = 2}));
      auto roomy = co_await waiter->WaitReadBuffer();
      CO_ASSERT_TRUE(roomy);
      got.push_back(testing::Text(roomy->Bytes()));
      EXPECT_EQ(roomy->HeadRoom(), 3u);
      EXPECT_GE(roomy->FreeLen(), 2u);
      auto last = co_await waiter->WaitReadBuffer();
      CO_ASSERT_FALSE(last);
      end = last.error();
    };
    auto s = Session::NewServer(std::move(fake), co_await asio::this_coro::executor,
                                Slot(DefaultPaddingScheme()), handler,
                                std::vector<uint8_t>(early.begin(), early.end()));
    auto run = [s]() -> Task<void> { co_await s->Run(); };
    Spawn(co_await asio::this_coro::executor, std::move(run));
    co_await testing::Until([&] { return end.has_value(); });
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "world!"}));
    EXPECT_TRUE(end->Same(ErrNetClosing())) << end->Text();
    (void)s->Close();
  }());
}

TEST(AnyTLSSession, ServerSendsItsSchemeAndNoVersionToAnOldClient) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  raw->Push(Frame(cmdSettings, 0, "padding-md5=00"));
  raw->Push(Error(ErrEOF()));
  testing::RunTask(io, [&]() -> Task<void> {
    auto s = Session::NewServer(std::move(fake), co_await asio::this_coro::executor,
                                Slot("stop=3\n1=5-5"), nullptr);
    co_await s->Run();
    (void)s->Close();
    EXPECT_EQ(s->PeerVersion(), 0);
    EXPECT_EQ(raw->written, Frame(cmdUpdatePaddingScheme, 0, "stop=3\n1=5-5"));
  }());
}

TEST(AnyTLSSession, ClientHandlesServerFrames) {
  boost::asio::io_context io;
  auto fake = std::make_unique<RecordingConn>();
  auto* raw = fake.get();
  auto slot = Slot("stop=0");
  testing::RunTask(io, [&]() -> Task<void> {
    auto s = Session::NewClient(std::move(fake), co_await asio::this_coro::executor, slot);
    co_await s->Run();
    auto stream = co_await s->OpenStream();
    CO_ASSERT_TRUE(stream);
    (void)co_await (*stream)->Write(Bytes("a"));
    raw->Push(Frame(cmdServerSettings, 0, "v=2") + Frame(cmdUpdatePaddingScheme, 0, "nonsense") +
              Frame(cmdSYNACK, 1, "dial failed"));
    uint8_t buf[8];
    auto n = co_await (*stream)->Read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "remote: dial failed");
    EXPECT_EQ(s->PeerVersion(), 2);
    EXPECT_EQ(slot->Load()->RawScheme(), "stop=0");  // a bad scheme keeps the old one
    raw->Push(Frame(cmdUpdatePaddingScheme, 0, "stop=4"));
    co_await testing::Until([&] { return slot->Load()->RawScheme() == "stop=4"; });
    EXPECT_EQ(slot->Load()->RawScheme(), "stop=4");
    raw->Push(Frame(cmdAlert, 0, "go away"));
    co_await testing::Until([&] { return s->IsClosed(); });
    EXPECT_TRUE(s->IsClosed());
  }());
}

TEST(AnyTLSSession, PeerCloseAndWatchdog) {
  boost::asio::io_context io;
  for (bool v2 : {true, false}) {
    auto fake = std::make_unique<RecordingConn>();
    auto* raw = fake.get();
    testing::RunTask(io, [&]() -> Task<void> {
      auto s =
          Session::NewClient(std::move(fake), co_await asio::this_coro::executor, Slot("stop=0"));
      s->SetOpenTimeout(50ms);
      co_await s->Run();
      auto first = co_await s->OpenStream();
      CO_ASSERT_TRUE(first);
      (void)co_await (*first)->Write(Bytes("a"));
      raw->Push((v2 ? Frame(cmdServerSettings, 0, "v=2") : std::string()) + Frame(cmdFIN, 1));
      uint8_t buf[8];
      auto n = co_await (*first)->Read(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), ErrNetClosing()));
      auto w = co_await (*first)->Write(Bytes("b"));
      EXPECT_FALSE(w);
      auto second = co_await s->OpenStream();
      CO_ASSERT_TRUE(second);
      co_await testing::Sleep(200ms);
      // Towards a version 2 server a missing Open result gives the session up.
      EXPECT_EQ(s->IsClosed(), v2);
      (void)s->Close();
    }());
  }
}

// A pool whose sessions go to scripted connections; counts the dials.
struct PoolFixture {
  std::vector<RecordingConn*> conns;
  int dials = 0;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<session::Client> pool;

  explicit PoolFixture(int minIdle = 0) {
    auto dial = [this](context::ContextPtr) -> Task<Result<std::unique_ptr<net::Conn>>> {
      ++dials;
      auto conn = std::make_unique<RecordingConn>();
      conns.push_back(conn.get());
      co_return std::unique_ptr<net::Conn>(std::move(conn));
    };
    pool = session::Client::New(dial, Slot("stop=0"), 6s, 10s, minIdle, [this] { return now; });
  }
};

TEST(AnyTLSPool, IdleDurations) {
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 30}, {3, 30}, {5, 30}, {6, 6}}) {
    EXPECT_EQ(session::EffectiveIdleDuration(std::chrono::seconds(in)), std::chrono::seconds(out));
  }
}

TEST(AnyTLSPool, ReusesTheNewestIdleSession) {
  boost::asio::io_context io;
  PoolFixture f;
  testing::RunTask(io, [&]() -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      auto stream = co_await f.pool->CreateStream(context::Background());
      CO_ASSERT_TRUE(stream);
      (void)(*stream)->Close();
    }
    EXPECT_EQ(f.dials, 1);
    auto a = co_await f.pool->CreateStream(context::Background());
    auto b = co_await f.pool->CreateStream(context::Background());
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(f.dials, 2);
    (void)(*a)->Close();
    (void)(*b)->Close();
    EXPECT_EQ(f.pool->IdleCount(), 2u);
    // The next stream goes to the session created second.
    auto c = co_await f.pool->CreateStream(context::Background());
    CO_ASSERT_TRUE(c);
    (void)co_await (*c)->Write(Bytes("x"));
    EXPECT_TRUE(f.conns[1]->written.ends_with(Frame(cmdPSH, 2, "x")));
    // A session its server closes while idle leaves the pool at once.
    f.conns[0]->Push(Error(ErrEOF()));
    co_await testing::Until([&] { return f.pool->IdleCount() == 0; });
    EXPECT_EQ(f.pool->IdleCount(), 0u);
    EXPECT_EQ(f.pool->SessionCount(), 1u);
    (void)(*c)->Close();
    (void)f.pool->Close();
    auto refused = co_await f.pool->CreateStream(context::Background());
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(Is(refused.error(), ErrClosedPipe()));
    }
    EXPECT_EQ(f.dials, 2);
  }());
}

TEST(AnyTLSPool, ReusesASessionOfTheCallersWorkerFirst) {
  Workers workers(2);
  PoolFixture f;
  auto on = [&](size_t worker) { return asio::any_io_executor(workers.At(worker).get_executor()); };
  auto open = [&](size_t worker) {
    auto stream = BlockOn(on(worker), f.pool->CreateStream(context::Background()));
    EXPECT_TRUE(stream);
    return stream ? std::move(*stream) : nullptr;
  };
  auto a = open(0);
  auto b = open(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.dials, 2);
  (void)a->Close();
  (void)b->Close();
  ASSERT_EQ(f.pool->IdleCount(), 2u);
  // Worker 0 takes its own session, though the other worker's is newer.
  auto c = open(0);
  ASSERT_TRUE(c);
  auto n = BlockOn(on(0), c->Write(Bytes("x")));
  EXPECT_TRUE(n);
  EXPECT_TRUE(f.conns[0]->written.ends_with(Frame(cmdPSH, 2, "x")));
  // With none of its own idle, a worker takes another's rather than dial.
  auto d = open(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.dials, 2);
  EXPECT_EQ(f.pool->IdleCount(), 0u);
  // Each names its session's worker, where a relay of it runs.
  EXPECT_TRUE(SameWorker(c->HomeExecutor(), on(0)));
  EXPECT_TRUE(SameWorker(d->HomeExecutor(), on(1)));
  (void)c->Close();
  (void)d->Close();
  (void)f.pool->Close();
  // The closes run on the workers, and wake each receive loop there, before they stop.
  for (int round = 0; round < 3; ++round) {
    for (size_t worker : {0, 1}) testing::Barrier(on(worker));
  }
}

TEST(AnyTLSPool, IdleCleanupKeepsTheNewest) {
  boost::asio::io_context io;
  PoolFixture f(1);
  testing::RunTask(io, [&]() -> Task<void> {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await f.pool->CreateStream(context::Background());
      CO_ASSERT_TRUE(s);
      streams.push_back(std::move(*s));
    }
    for (auto& s : streams) (void)s->Close();
    f.now += 5s;
    f.pool->IdleCleanup();
    EXPECT_EQ(f.pool->IdleCount(), 3u);  // not expired yet
    f.now += 6s;
    f.pool->IdleCleanup();
    EXPECT_EQ(f.pool->IdleCount(), 1u);
    co_await testing::Until([&] { return f.conns[0]->closed && f.conns[1]->closed; });
    EXPECT_TRUE(f.conns[0]->closed);
    EXPECT_TRUE(f.conns[1]->closed);
    EXPECT_FALSE(f.conns[2]->closed);
    // The kept one got a fresh idle time.
    f.now += 6s;
    f.pool->IdleCleanup();
    EXPECT_EQ(f.pool->IdleCount(), 1u);
    // A stream that closes after the pool was closed closes its session.
    auto last = co_await f.pool->CreateStream(context::Background());
    CO_ASSERT_TRUE(last);
    EXPECT_EQ(f.dials, 3);
    (void)f.pool->Close();
    (void)(*last)->Close();
    co_await testing::Until([&] { return f.conns[2]->closed; });
    EXPECT_TRUE(f.conns[2]->closed);
  }());
}

// The server's frame reader over mutated input: errors or the end, never a crash.
TEST(AnyTLSSession, MutatedFramesEndCleanly) {
  const std::string valid = Frame(cmdSettings, 0, "v=2\npadding-md5=x") + Frame(cmdSYN, 1) +
                            Frame(cmdPSH, 1, "hello") + Frame(cmdHeartRequest, 3) +
                            Frame(cmdWaste, 0, std::string(40, '\0')) + Frame(cmdFIN, 1);
  auto slot = Slot(DefaultPaddingScheme());
  testing::FuzzDecoder(Bytes(valid), 68, 200, {"*"}, [slot](net::Conn& conn) -> Task<Status> {
    auto handler = [](std::unique_ptr<Stream> stream) -> Task<void> {
      uint8_t buf[16];
      while (co_await stream->Read(buf)) {
      }
    };
    auto s = Session::NewServer(std::make_unique<testing::BorrowedConn>(conn),
                                co_await asio::this_coro::executor, slot, handler);
    co_await s->Run();
    (void)s->Close();
    co_return Status{};
  });
}

}  // namespace
}  // namespace tessik::anytls::anytls_test
