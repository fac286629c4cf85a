// The gun framing: paths, frame bytes, the frame reader's case table, deadlines, and how the
// client spreads streams over transports.

#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "testing/run_task.h"
#include "testing/wait.h"

namespace tessik::gun {
namespace {

namespace asio = boost::asio;

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 1;) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i >= hex.size()) break;
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(Gun, ServicePath) {
  EXPECT_EQ(ServicePath(kDefaultServiceName), "/GunService/Tun");
  EXPECT_EQ(ServicePath("my.svc"), "/my.svc/Tun");
  EXPECT_EQ(ServicePath("/custom/path"), "/custom/path");
}

// A body that hands out fixed bytes in pieces of at most `piece` bytes, then the end.
class BytesBody final : public httpclient::Body {
 public:
  BytesBody(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  void Close() override { closed_ = true; }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> out) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (at_ == bytes_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({out.size(), piece_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  bool closed_ = false;
};

class RecordingWriter final : public FrameWriter {
 public:
  explicit RecordingWriter(std::string* out) : out_(out) {}
  Task<Status> Write(std::span<const uint8_t> frame) override {
    out_->append(reinterpret_cast<const char*>(frame.data()), frame.size());
    co_return Status{};
  }

 private:
  std::string* out_;
};

std::unique_ptr<Conn> ConnOver(asio::io_context& io, std::string downstream, size_t piece,
                               std::string* upstream) {
  auto init = [downstream, piece](std::shared_ptr<StreamAddrs>) -> Task<Result<BodyPtr>> {
    co_return BodyPtr(std::make_unique<BytesBody>(downstream, piece));
  };
  return std::make_unique<Conn>(io.get_executor(), init,
                                std::make_unique<RecordingWriter>(upstream));
}

TEST(Gun, WritesOneFramePerWrite) {
  struct Case {
    size_t n;
    std::string head;
  };
  const Case cases[] = {
      {127, "00 00 00 00 81 0a 7f"},
      {128, "00 00 00 00 83 0a 80 01"},
      {0, "00 00 00 00 02 0a 00"},
      {16384, "00 00 00 40 04 0a 80 80 01"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::string sent;
    auto conn = ConnOver(io, "", 1, &sent);
    std::string payload(c.n, 'p');
    auto written = testing::RunTask(io, conn->Write(testing::Bytes(payload)));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.n);
    auto headLen = FromHex(c.head).size();
    ASSERT_EQ(sent.size(), headLen + c.n);
    EXPECT_EQ(Hex(testing::Bytes(sent.substr(0, headLen))), c.head) << c.n;
    EXPECT_EQ(sent.substr(headLen), payload);
  }
}

TEST(Gun, BufferWriteFramesInTheFrontRoom) {
  asio::io_context io;
  std::string sent;
  auto conn = ConnOver(io, "", 1, &sent);
  EXPECT_EQ(conn->FrontHeadroom(), 16u);
  auto buffer = buf::IOBuffer::New(1024);
  buffer.Reset(kFrontHeadroom);
  buffer.WriteString("abc");
  auto st = testing::RunTask(io, conn->WriteBuffer(std::move(buffer)));
  ASSERT_TRUE(st);
  EXPECT_EQ(Hex(testing::Bytes(sent)), "00 00 00 00 05 0a 03 61 62 63");
}

// Reads everything with `chunk`-byte reads; gives the pieces and how it ended.
struct ReadOutcome {
  std::vector<std::string> reads;
  std::string end;
};

ReadOutcome ReadAll(const std::string& downstream, size_t chunk, size_t piece) {
  asio::io_context io;
  std::string sent;
  auto conn = ConnOver(io, downstream, piece, &sent);
  ReadOutcome outcome;
  testing::RunTask(io, [&]() -> Task<void> {
    for (;;) {
      std::string buffer(chunk, '\0');
      auto n = co_await conn->Read({reinterpret_cast<uint8_t*>(buffer.data()), chunk});
      if (!n) {
        outcome.end = n.error().Text();
        co_return;
      }
      outcome.reads.push_back(buffer.substr(0, *n));
    }
  }());
  return outcome;
}

std::string Frame(const std::string& payload) {
  std::string head(16, '\0');
  size_t n = PutFrameHeader({reinterpret_cast<uint8_t*>(head.data()), head.size()}, payload.size());
  return head.substr(0, n) + payload;
}

TEST(Gun, FrameReaderCases) {
  std::string hundred(100, 'h');
  // A message of 100 bytes read at most 10 at a time (reads may come short), then the next
  // frame starts afresh: no read runs across the message boundary.
  auto tenByTen = ReadAll(Frame(hundred) + Frame("next"), 10, 1000);
  ASSERT_GE(tenByTen.reads.size(), 11u);
  std::string joined;
  for (size_t i = 0; i + 1 < tenByTen.reads.size(); ++i) {
    EXPECT_LE(tenByTen.reads[i].size(), 10u);
    joined += tenByTen.reads[i];
  }
  EXPECT_EQ(joined, hundred);
  EXPECT_EQ(tenByTen.reads.back(), "next");
  EXPECT_EQ(tenByTen.end, "EOF");

  struct Case {
    std::string name;
    std::string stream;
    std::string data;  // all bytes read, joined
    std::string end;
  };
  const Case cases[] = {
      // What gRPC peers send for an empty message: a 5-byte frame, which must not swallow the
      // next frame's first byte.
      {"empty message between frames", Frame("ab") + FromHex("00 00 00 00 00") + Frame("cd"),
       "abcd", "EOF"},
      // Only the varint decides the length; the first 6 bytes are not examined.
      {"odd first bytes", FromHex("ff 12 34 56 78 99 03") + "xyz", "xyz", "EOF"},
      {"zero-length payload", FromHex("00 00 00 00 02 0a 00") + Frame("z"), "z", "EOF"},
      {"end inside a header", Frame("ok") + FromHex("00 00 00"), "ok", "EOF"},
      {"end before the key", FromHex("00 00 00 00 05"), "", "EOF"},
      {"broken varint", FromHex("00 00 00 00 0b 0a ff ff ff ff ff ff ff ff ff ff 01"), "",
       "invalid length"},
      {"varint cut off", FromHex("00 00 00 00 03 0a 80"), "", "invalid length"},
      {"payload cut off", FromHex("00 00 00 00 06 0a 04") + "ab", "ab", "EOF"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      auto outcome = ReadAll(c.stream, 7, piece);
      std::string data;
      for (const auto& r : outcome.reads) data += r;
      EXPECT_EQ(data, c.data) << c.name << " piece " << piece;
      EXPECT_EQ(outcome.end, c.end) << c.name << " piece " << piece;
    }
  }
}

TEST(Gun, ReadUVariant) {
  struct Case {
    std::string bytes;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {FromHex("00"), 0},
      {FromHex("7f"), 127},
      {FromHex("80 01"), 128},
      {FromHex("ff ff ff ff ff ff ff ff ff 01"), UINT64_MAX},
      {FromHex("ff ff ff ff ff ff ff ff ff 02"), std::nullopt},
      {FromHex("80 80 80 80 80 80 80 80 80 80 00"), std::nullopt},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    auto readByte = [&]() -> Task<Result<uint8_t>> {
      if (at == c.bytes.size()) co_return Fail(ErrEOF());
      co_return static_cast<uint8_t>(c.bytes[at++]);
    };
    auto value = testing::RunTask(ReadUVariant(readByte));
    if (c.value) {
      ASSERT_TRUE(value) << Hex(testing::Bytes(c.bytes));
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_TRUE(Is(value.error(), ErrInvalidLength()));
    }
  }
}

TEST(Gun, FrameReaderSurvivesMutatedStreams) {
  std::string valid = Frame("hello") + FromHex("00 00 00 00 00") + Frame(std::string(300, 'x'));
  int failures = testing::FuzzDecoder(
      testing::Bytes(valid), 20260101, 400, {"invalid length"}, [](net::Conn& in) -> Task<Status> {
        auto executor = co_await asio::this_coro::executor;
        // The pipe end as the response body.
        struct PipeBody final : httpclient::Body {
          explicit PipeBody(net::Conn& c) : conn(c) {}
          void Close() override {}
          Task<Result<size_t>> ReadSome(std::span<uint8_t> out) override {
            co_return co_await conn.Read(out);
          }
          net::Conn& conn;
        };
        std::string sent;
        auto init = [&in](std::shared_ptr<StreamAddrs>) -> Task<Result<BodyPtr>> {
          co_return BodyPtr(std::make_unique<PipeBody>(in));
        };
        Conn conn(executor, init, std::make_unique<RecordingWriter>(&sent));
        uint8_t buffer[64];
        for (;;) {
          auto n = co_await conn.Read(buffer);
          if (!n) co_return Fail(n.error());
        }
      });
  EXPECT_GT(failures, 0);
}

TEST(Gun, DeadlineClosesTheStreamAndZeroDisarmsIt) {
  asio::io_context io;
  std::string sent;
  auto conn = ConnOver(io, Frame("data"), 100, &sent);
  auto other = ConnOver(io, Frame("data"), 100, &sent);
  testing::RunTask(io, [&]() -> Task<void> {
    (void)conn->SetDeadline(net::DeadlineAfter(std::chrono::milliseconds(50)));
    (void)other->SetDeadline(net::DeadlineAfter(std::chrono::milliseconds(50)));
    (void)other->SetDeadline(net::kNoDeadline);
    co_await testing::Sleep(std::chrono::milliseconds(200));
    uint8_t buffer[16];
    auto closed = co_await conn->Read(buffer);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
    auto open = co_await other->Read(buffer);
    CO_ASSERT_TRUE(open);
    EXPECT_EQ(*open, 4u);
  }());
}

// Transports whose dial never succeeds: enough to watch the choice, which counts streams
// from Dial to Close.
std::shared_ptr<Transport> UnreachableTransport() {
  auto dial = [](context::ContextPtr, std::string,
                 std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return Fail("unreachable");
  };
  Config config;
  config.Host = "example.test:443";
  return Transport::New(dial, nullptr, config);
}

TEST(Gun, ClientSpreadsStreamsByTheLimits) {
  asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    // At most two connections: the third stream goes to the one with fewer streams.
    Client two([] { return UnreachableTransport(); }, 2, 0, 0);
    auto a = co_await two.Dial();
    auto b = co_await two.Dial();
    EXPECT_EQ(two.TransportCount(), 2u);
    auto c = co_await two.Dial();
    EXPECT_EQ(two.TransportCount(), 2u);
    // A stream that closes frees its place: the next one reuses an idle transport.
    (void)(*a)->Close();
    (void)(*b)->Close();
    (void)(*c)->Close();
    auto d = co_await two.Dial();
    EXPECT_EQ(two.TransportCount(), 2u);
    (void)(*d)->Close();

    // No connection limit, eight streams each: the ninth opens a second transport.
    Client eight([] { return UnreachableTransport(); }, 0, 0, 8);
    std::vector<std::unique_ptr<net::Conn>> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(std::move(*co_await eight.Dial()));
    EXPECT_EQ(eight.TransportCount(), 1u);
    streams.push_back(std::move(*co_await eight.Dial()));
    EXPECT_EQ(eight.TransportCount(), 2u);
    for (auto& s : streams) (void)s->Close();

    // All limits 0: one connection for everything.
    Client one([] { return UnreachableTransport(); }, 0, 0, 0);
    auto x = co_await one.Dial();
    auto y = co_await one.Dial();
    EXPECT_EQ(one.TransportCount(), 1u);
    // A stream whose connection cannot be made fails on first use with the dial's error.
    uint8_t buffer[4];
    auto n = co_await (*x)->Read(buffer);
    CO_ASSERT_FALSE(n);
    EXPECT_NE(n.error().Text().find("unreachable"), std::string::npos) << n.error().Text();
    (void)(*x)->Close();
    (void)(*y)->Close();
    (void)one.Close();
    EXPECT_EQ(one.TransportCount(), 0u);
  }());
}

}  // namespace
}  // namespace tessik::gun
