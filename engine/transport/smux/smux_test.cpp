#include "transport/smux/smux.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "transport/gost-plugin/gost.h"

namespace tessik::smux {
namespace {

using testing::FakeConn;

std::string Header(uint8_t cmd, uint16_t len, uint32_t sid, uint8_t version = 1) {
  return std::string({static_cast<char>(version), static_cast<char>(cmd),
                      static_cast<char>(len & 0xff), static_cast<char>(len >> 8),
                      static_cast<char>(sid & 0xff), static_cast<char>((sid >> 8) & 0xff),
                      static_cast<char>((sid >> 16) & 0xff), static_cast<char>(sid >> 24)});
}

TEST(Smux, ClientGoldenFrames) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  std::string payload(40000, 'p');
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(fake), gost::MuxConfig());
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    EXPECT_EQ(raw->written, Header(0, 0, 3));
    raw->written.clear();
    auto n = co_await (*stream)->Write(
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(raw->written, Header(2, 32768, 3) + payload.substr(0, 32768) + Header(2, 7232, 3) +
                                payload.substr(32768));
    raw->written.clear();
    (void)(*stream)->Close();
    (void)(*session)->Close();
    co_await testing::Until([&] { return raw->closed; });
    EXPECT_EQ(raw->written, Header(1, 0, 3));
  }());
}

TEST(Smux, NoOpIsSkippedAndAnotherVersionEndsTheSession) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(fake), gost::MuxConfig());
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    raw->Push(Header(3, 0, 0) + Header(2, 2, 3) + "ok" + Header(2, 1, 3, 2) + "x");
    uint8_t b[8];
    auto n = co_await (*stream)->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "ok");
    auto next = co_await (*stream)->Read(b);
    CO_ASSERT_FALSE(next);
    EXPECT_TRUE(Is(next.error(), ErrInvalidProtocol()));
    EXPECT_TRUE((*session)->IsClosed());
  }());
}

std::string Le32Text(uint32_t v) {
  return std::string({static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                      static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)});
}

// Version 2: a writer stops at the peer's window (256 KiB before its first update) and goes on
// when an update opens it; the reader here announces its first read and its window; an update
// of the wrong size is a protocol error, and version 1 knows no updates at all.
TEST(Smux, VersionTwoWindows) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  Config config{.Version = 2, .MaxFrameSize = 16384, .MaxStreamBuffer = 100000};
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(fake), config);
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    EXPECT_EQ(raw->written, Header(0, 0, 3, 2));
    raw->written.clear();
    const std::string payload(300000, 'w');
    bool written = false;
    Spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
      written = static_cast<bool>(co_await (*stream)->Write(
          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
    });
    const size_t frames = 262144 / 16384;
    co_await testing::Until([&] { return raw->written.size() >= frames * (8 + 16384); });
    for (int i = 0; i < 100; ++i) co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(raw->written.size(), frames * (8 + 16384));
    EXPECT_FALSE(written);
    raw->written.clear();
    raw->Push(Header(4, 8, 3, 2) + Le32Text(262144) + Le32Text(65536));
    co_await testing::Until([&] { return written; });
    const size_t rest = payload.size() - 262144;
    EXPECT_EQ(raw->written, Header(2, 16384, 3, 2) + payload.substr(0, 16384) +
                                Header(2, 16384, 3, 2) + payload.substr(0, 16384) +
                                Header(2, static_cast<uint16_t>(rest - 32768), 3, 2) +
                                payload.substr(0, rest - 32768));
    raw->written.clear();

    raw->Push(Header(2, 5, 3, 2) + "hello");
    uint8_t b[8];
    auto n = co_await (*stream)->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    co_await testing::Until([&] { return !raw->written.empty(); });
    EXPECT_EQ(raw->written, Header(4, 8, 3, 2) + Le32Text(5) + Le32Text(100000));

    raw->Push(Header(4, 4, 3, 2) + "abcd");
    auto bad = co_await (*stream)->Read(b);
    CO_ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrInvalidProtocol()));
  }());

  auto v1 = std::make_unique<FakeConn>();
  auto* raw1 = v1.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(v1), gost::MuxConfig());
    CO_ASSERT_TRUE(session);
    raw1->Push(Header(4, 8, 3) + Le32Text(0) + Le32Text(0));
    co_await testing::Until([&] { return (*session)->IsClosed(); });
  }());
  EXPECT_TRUE(VerifyConfig({.Version = 2}));
  EXPECT_FALSE(VerifyConfig({.Version = 3}));
  EXPECT_FALSE(VerifyConfig({.Version = 2, .MaxStreamBuffer = size_t{1} << 31}));
}

// A peer may open a stream under the id this side would give its next one: the stream opened
// here must still get its own data and hear of the session's end, not wait for ever.
TEST(Smux, StreamOpenedAfterThePeerTookItsIdStaysInTheSession) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(fake), gost::MuxConfig());
    CO_ASSERT_TRUE(session);
    raw->Push(Header(0, 0, 3));
    auto theirs = co_await (*session)->AcceptStream();
    CO_ASSERT_TRUE(theirs);
    raw->written.clear();
    auto ours = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(ours);
    CO_ASSERT_TRUE(raw->written.size() == 8u);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
      id |= static_cast<uint32_t>(static_cast<uint8_t>(raw->written[4 + i])) << (8 * i);
    }
    raw->Push(Header(2, 2, id) + "ok" + Header(2, 1, 3, 2) + "x");
    auto reads = co_await testing::ReadsUntilEnd(**ours);
    EXPECT_EQ(reads, (std::vector<std::string>{"ok", ErrInvalidProtocol().Text()}));
  }());
}

// Nothing may make a session keep the peer's streams without bound: past the backlog a new
// stream is closed at once, and its data, dropped unread, takes no share of the receive
// buffer, so the streams of this side still get theirs.
TEST(Smux, StreamsThePeerOpensBeyondTheBacklogAreClosed) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  constexpr uint32_t kBacklog = 1024;
  constexpr uint32_t kRefused = 5;
  auto config = gost::MuxConfig();
  config.MaxReceiveBuffer = 65536;
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await Session::Client(std::move(fake), config);
    CO_ASSERT_TRUE(session);
    auto ours = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(ours);
    raw->written.clear();
    std::string wire;
    std::string closes;
    for (uint32_t i = 1; i <= kBacklog + kRefused; ++i) {
      wire += Header(0, 0, 2 * i);
      if (i > kBacklog) closes += Header(1, 0, 2 * i);
    }
    // More than the whole receive buffer, to a refused stream.
    const std::string chunk(65535, 'r');
    for (int i = 0; i < 2; ++i) wire += Header(2, 65535, 2 * (kBacklog + 1)) + chunk;
    raw->Push(wire + Header(2, 2, 3) + "ok" + Header(2, 1, 3, 2) + "x");
    auto reads = co_await testing::ReadsUntilEnd(**ours);
    EXPECT_EQ(reads, (std::vector<std::string>{"ok", ErrInvalidProtocol().Text()}));
    EXPECT_EQ((*session)->NumStreams(), 1 + kBacklog);
    EXPECT_TRUE(raw->written == closes);
    // The backlog itself is still there to be accepted.
    auto theirs = co_await (*session)->AcceptStream();
    EXPECT_TRUE(theirs);
  }());
}

// Counts the bytes a connection has handed to its reader.
class Counting final : public net::ConnWrapper {
 public:
  Counting(std::unique_ptr<net::Conn> inner, size_t& count)
      : ConnWrapper(std::move(inner)), count_(count) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) count_ += *n;
    co_return n;
  }

 private:
  size_t& count_;
};

TEST(Smux, BothEndsAndTheReceiveBufferPausesReading) {
  boost::asio::io_context io;
  auto [a, b] = deadline::Pipe();
  size_t serverRead = 0;
  auto counted = std::make_unique<Counting>(std::move(b), serverRead);
  const size_t total = 5 * 1024 * 1024;
  testing::RunTask(io, [&]() -> Task<void> {
    auto client = co_await Session::Client(std::move(a), gost::MuxConfig());
    auto server = co_await Session::Server(std::move(counted), gost::MuxConfig());
    CO_ASSERT_TRUE(client && server);
    auto out = co_await (*client)->OpenStream();
    CO_ASSERT_TRUE(out);
    auto in = co_await (*server)->AcceptStream();
    CO_ASSERT_TRUE(in);
    auto executor = co_await asio::this_coro::executor;
    bool written = false;
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 31);
    Spawn(executor,
          [&]() -> Task<void> { written = static_cast<bool>(co_await (*out)->Write(data)); });
    // Nothing reads the stream: the server's session stops after its 4 MiB.
    co_await testing::Until([&] { return serverRead >= 4 * 1024 * 1024; });
    for (int i = 0; i < 1000; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_LE(serverRead, 4u * 1024 * 1024 + 32768 + 8);
    EXPECT_FALSE(written);
    std::vector<uint8_t> got(total);
    CO_ASSERT_TRUE(co_await net::ReadFull(**in, got));
    EXPECT_TRUE(got == data);
    co_await testing::Until([&] { return written; });
    EXPECT_TRUE(written);
    (void)(*out)->Close();
    uint8_t b1[1];
    auto end = co_await (*in)->Read(b1);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF()));
    (void)(*client)->Close();
    (void)(*server)->Close();
  }());
}

TEST(SmuxFuzz, FrameReaderEndsCleanly) {
  std::string wire = Header(3, 0, 0) + Header(2, 3, 3) + "abc" + Header(2, 300, 3) +
                     std::string(300, 'z') + Header(1, 0, 3);
  testing::FuzzDecoder(
      {reinterpret_cast<const uint8_t*>(wire.data()), wire.size()}, 71, 400,
      {"smux: invalid protocol", "smux: broken pipe"}, [](net::Conn& c) -> Task<Status> {
        auto session =
            co_await Session::Client(std::make_unique<testing::BorrowedConn>(c), gost::MuxConfig());
        if (!session) co_return Fail(session.error());
        auto stream = co_await (*session)->OpenStream();
        if (!stream) co_return Fail(stream.error());
        uint8_t b[128];
        Status status;
        for (;;) {
          auto n = co_await (*stream)->Read(b);
          if (!n) {
            status = Fail(n.error());
            break;
          }
        }
        (void)(*session)->Close();
        co_return status;
      });
}

}  // namespace
}  // namespace tessik::smux
