#include "transport/shadowsocks/shadowaead/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <string>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/stream_wrappers.h"
#include "common/pool/alloc.h"
#include "testing/netbuf_test_util.h"
#include "testing/recording_conn.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead::stream_test {
namespace {

using testing::FakeConn;
using testing::RecordingConn;
using testing::RunTask;

std::shared_ptr<const Cipher> Method(const char* kind = "gcm", uint8_t keyByte = 1,
                                     size_t keySize = 16) {
  std::vector<uint8_t> key(keySize, keyByte);
  std::string k = kind;
  auto m = k == "gcm"      ? AESGCM(key)
           : k == "ccm"    ? AESCCM(key)
           : k == "chacha" ? Chacha20Poly1305(key)
                           : XChacha20Poly1305(key);
  EXPECT_TRUE(m) << m.error().Text();
  return std::shared_ptr<const Cipher>(std::move(*m));
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Seals a stream by hand, chunk by chunk, with any length field (top bits, zero) the test
// wants on the wire.
class Sealer {
 public:
  Sealer(const Cipher& method, std::vector<uint8_t> salt) {
    auto aead = method.Encrypter(salt);
    EXPECT_TRUE(aead);
    aead_ = std::move(*aead);
    wire.assign(salt.begin(), salt.end());
  }
  void Raw(std::span<const uint8_t> plain) {
    std::vector<uint8_t> sealed(plain.size() + kTagSize);
    auto nonce = std::span(nonce_).first(aead_->NonceSize());
    EXPECT_TRUE(aead_->Seal(sealed.data(), nonce, plain));
    shadowsocks::IncrementNonce(nonce);
    wire.insert(wire.end(), sealed.begin(), sealed.end());
  }
  void Chunk(uint16_t field, std::span<const uint8_t> payload) {
    uint8_t len[2] = {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
    Raw(len);
    if (!payload.empty()) Raw(payload);
  }
  std::vector<uint8_t> wire;

 private:
  std::unique_ptr<Aead> aead_;
  std::array<uint8_t, kMaxNonceSize> nonce_{};
};

// Opens a whole stream by hand: the payload of every chunk, in order.
std::vector<std::vector<uint8_t>> OpenChunks(const Cipher& method, std::span<const uint8_t> wire) {
  std::vector<std::vector<uint8_t>> chunks;
  auto aead = method.Decrypter(wire.first(method.SaltSize()));
  EXPECT_TRUE(aead);
  std::array<uint8_t, kMaxNonceSize> nonceBytes{};
  auto nonce = std::span(nonceBytes).first((*aead)->NonceSize());
  size_t at = method.SaltSize();
  while (at < wire.size()) {
    uint8_t len[2];
    EXPECT_TRUE((*aead)->Open(len, nonce, wire.subspan(at, 18)));
    shadowsocks::IncrementNonce(nonce);
    at += 18;
    size_t n = (len[0] << 8 | len[1]) & kMaxPayload;
    std::vector<uint8_t> payload(n);
    if (n > 0) {
      EXPECT_TRUE((*aead)->Open(payload.data(), nonce, wire.subspan(at, n + 16)));
      shadowsocks::IncrementNonce(nonce);
      at += n + 16;
    }
    chunks.push_back(std::move(payload));
  }
  return chunks;
}

// A reading side fed with `wire` and then the end of the stream.
std::unique_ptr<Conn> ReaderOf(std::span<const uint8_t> wire,
                               std::shared_ptr<const Cipher> method) {
  auto fake = std::make_unique<FakeConn>();
  if (!wire.empty()) fake->Push(std::string(wire.begin(), wire.end()));
  fake->Push(ErrEOF());
  return std::make_unique<Conn>(std::move(fake), std::move(method));
}

struct Drained {
  std::vector<uint8_t> bytes;
  std::vector<size_t> reads;
  std::optional<Error> err;
};

Drained ReadAll(net::Conn& conn, size_t bufferSize) {
  return RunTask([&]() -> Task<Drained> {
    Drained out;
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
      auto n = co_await conn.Read(buffer);
      if (!n) {
        out.err = n.error();
        co_return out;
      }
      out.reads.push_back(*n);
      out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + *n);
    }
  }());
}

TEST(ShadowaeadStreamTest, WritesSaltWithTheFirstChunkThenWholeChunks) {
  auto method = Method();
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), method);
  auto a = Pattern(16383, 1);
  auto b = Pattern(16384, 2);
  ASSERT_TRUE(RunTask([&]() -> Task<bool> {
    bool ok = (co_await conn.Write(a)).value_or(0) == a.size();
    ok = ok && (co_await conn.Write(b)).value_or(0) == b.size();
    ok = ok && (co_await conn.Write({})).value_or(1) == 0;
    co_return ok;
  }()));
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[0].size(), 16u + 16383 + 34);  // the salt and one chunk
  EXPECT_EQ(rec->writes[1].size(), 16384u + 68);       // 16383 + 1, never split
  EXPECT_EQ(rec->writes[2].size(), 18u);               // the zero chunk
  auto chunks = OpenChunks(*method, AsBytes(rec->written));
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], a);
  EXPECT_EQ(chunks[1], std::vector<uint8_t>(b.begin(), b.begin() + 16383));
  EXPECT_EQ(chunks[2], std::vector<uint8_t>(b.begin() + 16383, b.end()));
  EXPECT_TRUE(chunks[3].empty());
}

TEST(ShadowaeadStreamTest, RoundTripsEveryMethod) {
  const std::pair<const char*, size_t> methods[] = {{"gcm", 16},    {"gcm", 24},    {"gcm", 32},
                                                    {"ccm", 16},    {"ccm", 24},    {"ccm", 32},
                                                    {"chacha", 32}, {"xchacha", 32}};
  for (auto [kind, keySize] : methods) {
    SCOPED_TRACE(std::string(kind) + std::to_string(keySize));
    auto method = Method(kind, 3, keySize);
    for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{100000}}) {
      auto wire = std::make_unique<RecordingConn>();
      auto* rec = wire.get();
      Conn writer(std::move(wire), method);
      auto data = Pattern(size, static_cast<uint32_t>(size));
      ASSERT_TRUE(
          RunTask([&]() -> Task<bool> { co_return (co_await writer.Write(data)).has_value(); }()));
      // The salt, then as many whole chunks as one 64 KiB batch holds.
      const size_t first = std::min<size_t>(size, 3 * 16383);
      EXPECT_EQ(rec->writes[0].size(), method->SaltSize() + first + (first + 16382) / 16383 * 34);
      for (size_t bufferSize : {size_t{7}, size_t{65536}}) {
        auto again = ReaderOf(AsBytes(rec->written), method);
        auto got = ReadAll(*again, bufferSize);
        EXPECT_EQ(got.bytes, data);
        ASSERT_TRUE(got.err);
        EXPECT_TRUE(Is(*got.err, ErrEOF())) << got.err->Text();
      }
    }
  }
}

TEST(ShadowaeadStreamTest, LengthKeepsItsLowFourteenBits) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  auto five = Pattern(5);
  s.Chunk(0xC005, five);
  auto got = ReadAll(*ReaderOf(s.wire, method), 100);
  EXPECT_EQ(got.bytes, five);
  EXPECT_TRUE(got.err && Is(*got.err, ErrEOF()));
}

TEST(ShadowaeadStreamTest, SmallBufferTakesOneChunkInParts) {
  auto method = Method("chacha", 4, 32);
  Sealer s(*method, std::vector<uint8_t>(32, 6));
  auto hundred = Pattern(100, 1);
  auto three = Pattern(3, 2);
  s.Chunk(100, hundred);
  s.Chunk(3, three);
  auto got = ReadAll(*ReaderOf(s.wire, method), 10);
  EXPECT_EQ(got.reads, (std::vector<size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 3}));
  auto all = hundred;
  all.insert(all.end(), three.begin(), three.end());
  EXPECT_EQ(got.bytes, all);
}

TEST(ShadowaeadStreamTest, ZeroChunkEndsTheReader) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  auto one = Pattern(1);
  s.Chunk(1, one);
  s.Chunk(0, {});
  s.Chunk(1, one);
  auto reader = ReaderOf(s.wire, method);
  auto got = ReadAll(*reader, 100);
  EXPECT_EQ(got.bytes, one);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(Is(*got.err, ErrZeroChunk()));
  EXPECT_EQ(got.err->Text(), "zero chunk");
  // The nonce no longer matches the peer's: the error stays.
  auto again = ReadAll(*reader, 100);
  EXPECT_TRUE(again.err && Is(*again.err, ErrZeroChunk()));
}

TEST(ShadowaeadStreamTest, ChangedBytesFailAuthenticationWithoutDelivering) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  auto payload = Pattern(40);
  s.Chunk(40, payload);
  // Salt, sealed length, its tag, payload, payload tag.
  for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{20}, size_t{33},
                    size_t{34}, size_t{60}, size_t{73}, size_t{74}, size_t{89}}) {
    auto wire = s.wire;
    wire[at] ^= 0x10;
    auto got = ReadAll(*ReaderOf(wire, method), 100);
    EXPECT_TRUE(got.bytes.empty()) << at;
    ASSERT_TRUE(got.err) << at;
    EXPECT_TRUE(Is(*got.err, shadowsocks::ErrMessageAuthentication())) << at << got.err->Text();
  }
  auto other = ReadAll(*ReaderOf(s.wire, Method("gcm", 2)), 100);
  EXPECT_TRUE(other.bytes.empty());
  EXPECT_TRUE(other.err && Is(*other.err, shadowsocks::ErrMessageAuthentication()));
}

TEST(ShadowaeadStreamTest, StreamCutShort) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  auto payload = Pattern(40);
  s.Chunk(40, payload);
  s.Chunk(40, payload);
  struct Cut {
    size_t keep;
    bool unexpected;
  };
  // Before anything, in the salt, between chunks, inside a length, between a length and its
  // payload (whole units read as a stream read them), inside a payload.
  const Cut cuts[] = {{0, false},       {10, true},      {16, false},     {16 + 10, true},
                      {16 + 18, false}, {16 + 30, true}, {16 + 74, false}};
  for (auto c : cuts) {
    auto got = ReadAll(*ReaderOf(std::span(s.wire).first(c.keep), method), 100);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(Is(*got.err, c.unexpected ? net::ErrUnexpectedEOF() : ErrEOF()))
        << c.keep << " " << got.err->Text();
  }
}

// Over a socket the stream relies on the socket's own deadlines (no emulating wrapper per
// connection), so a read that ends at a deadline must leave the decoder where it was: the
// next read gets the chunk whole, wherever the time-out fell.
TEST(ShadowaeadStreamTest, TimedOutReadKeepsItsPlace) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  auto payload = Pattern(40);
  s.Chunk(40, payload);
  // In the salt, inside the length, between the length and its payload, inside the payload.
  for (size_t cut : {size_t{10}, size_t{16 + 10}, size_t{16 + 18}, size_t{16 + 30}}) {
    SCOPED_TRACE(cut);
    auto fake = std::make_unique<FakeConn>();
    fake->Push(std::string(s.wire.begin(), s.wire.begin() + static_cast<long>(cut)));
    fake->Push(ErrTimeout());
    fake->Push(std::string(s.wire.begin() + static_cast<long>(cut), s.wire.end()));
    fake->Push(ErrEOF());
    Conn conn(std::move(fake), method);
    std::vector<uint8_t> buffer(100);
    auto first = RunTask(conn.Read(buffer));
    ASSERT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), ErrTimeout()));
    auto got = ReadAll(conn, 100);
    EXPECT_EQ(got.bytes, payload);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(Is(*got.err, ErrEOF()));
  }

  // Only a socket beneath makes the emulation needless.
  EXPECT_TRUE(Conn(std::make_unique<FakeConn>(), method).NeedAdditionalReadDeadline());
  boost::asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  EXPECT_FALSE(Conn(std::move(client), method).NeedAdditionalReadDeadline());
}

TEST(ShadowaeadStreamTest, ReadFromSendsNoZeroChunkForAnEmptyRead) {
  auto method = Method();
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), method);
  FakeConn source;
  source.Push(std::string("abc"));
  source.Push(std::string());  // an empty read mid-stream
  source.Push(std::string("defg"));
  source.Push(ErrEOF());
  auto total = RunTask(conn.ReadFrom(source));
  ASSERT_TRUE(total) << total.error().Text();
  EXPECT_EQ(*total, 7);
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[1].size(), 3u + 34);
  EXPECT_EQ(rec->writes[2].size(), 4u + 34);
  auto chunks = OpenChunks(*method, AsBytes(rec->written));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::string(chunks[1].begin(), chunks[1].end()), "defg");
}

TEST(ShadowaeadStreamTest, ReadBufferHandsOutEveryChunkAlreadyIn) {
  auto method = Method();
  Sealer s(*method, std::vector<uint8_t>(16, 5));
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < 3; ++i) {
    auto p = Pattern(100, i);
    s.Chunk(100, p);
    all.insert(all.end(), p.begin(), p.end());
  }
  auto reader = ReaderOf(s.wire, method);
  auto got = RunTask([&]() -> Task<std::vector<uint8_t>> {
    auto buffer = co_await reader->WaitReadBuffer();
    if (!buffer) co_return std::vector<uint8_t>{};
    auto bytes = buffer->Bytes();
    co_return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }());
  EXPECT_EQ(got, all);
}

TEST(ShadowaeadStreamTest, NoFreshBuffersOnceWarm) {
  auto method = Method();
  auto [near, far] = deadline::Pipe();
  Conn writer(std::move(near), method);
  Conn reader(std::move(far), method);
  auto data = Pattern(16384);
  boost::asio::io_context io;
  uint64_t before = 0;
  int64_t received = 0;
  auto send = [&]() -> Task<void> {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 64; ++i) {
        if (!co_await writer.Write(data)) co_return;
      }
      if (round == 0) before = pool::FreshAllocations();
    }
    (void)writer.Inner().Close();
  };
  auto receive = [&]() -> Task<void> {
    for (;;) {
      auto chunk = co_await reader.WaitReadBuffer();
      if (!chunk) co_return;
      received += static_cast<int64_t>(chunk->Len());
    }
  };
  boost::asio::co_spawn(io, send(), boost::asio::detached);
  boost::asio::co_spawn(io, receive(), boost::asio::detached);
  io.run();
  EXPECT_EQ(received, 2 * 64 * 16384);
  EXPECT_EQ(pool::FreshAllocations(), before);
}

// Reads a 7-byte request, then waits for more: the peer leaves without sending any.
Task<void> ServeIdle(Conn& conn, int& requests, int& ended) {
  std::array<uint8_t, 7> request;
  if (!co_await net::ReadFull(conn, request)) co_return;
  ++requests;
  auto next = co_await conn.WaitReadBuffer();
  EXPECT_FALSE(next);
  ++ended;
}

// A server's connection comes with the client's first bytes read ahead of its socket. Once the
// request is read, an idle connection waits on the socket without a read-ahead buffer of its
// own: the connections here take turns with one.
TEST(ShadowaeadStreamTest, IdleConnectionsBehindFirstBytesHoldNoReadAhead) {
  auto method = Method();
  boost::asio::io_context io;
  constexpr int kConns = 24;
  std::vector<std::unique_ptr<net::TcpConn>> clients;
  std::vector<std::unique_ptr<Conn>> servers;
  for (int i = 0; i < kConns; ++i) {
    auto [client, server] = testing::TcpConnPair(io);
    Sealer s(*method, std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
    s.Chunk(7, Pattern(7, i));
    auto buffered = net::BufferedConn::New(std::move(server));
    ASSERT_TRUE(static_cast<net::BufferedConn&>(*buffered).AppendData(s.wire));
    servers.push_back(std::make_unique<Conn>(std::move(buffered), method));
    clients.push_back(std::move(client));
  }
  const uint64_t before = pool::FreshAllocations();
  int requests = 0;
  int ended = 0;
  for (auto& server : servers) {
    boost::asio::co_spawn(io, ServeIdle(*server, requests, ended), boost::asio::detached);
  }
  for (int i = 0; i < 10000 && requests < kConns; ++i)
    io.run_one_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 20; ++i) io.poll();
  ASSERT_EQ(requests, kConns);
  EXPECT_LE(pool::FreshAllocations() - before, 2u);
  clients.clear();
  for (int i = 0; i < 10000 && ended < kConns; ++i) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended, kConns);
}

TEST(ShadowaeadNonceTest, CountsLittleEndianAndWraps) {
  std::array<uint8_t, 3> n{0xFF, 0x00, 0x00};
  shadowsocks::IncrementNonce(n);
  EXPECT_EQ(n, (std::array<uint8_t, 3>{0x00, 0x01, 0x00}));
  n = {0xFF, 0xFF, 0xFF};
  shadowsocks::IncrementNonce(n);
  EXPECT_EQ(n, (std::array<uint8_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace tessik::shadowaead::stream_test
