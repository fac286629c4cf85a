#include "transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/run_task.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/conns/wechat/obfs.h"

namespace tessik::transport::hysteria {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

TEST(HysteriaObfsTest, XPlusMatchesSha256OfKeyAndSalt) {
  // python3: salt = bytes(range(16)); d = hashlib.sha256(b"hunter2" + salt).digest();
  //          salt + bytes(p ^ d[i % 32] for i, p in enumerate(bytes(range(100, 140))))
  // 40 plain bytes: byte 32 uses digest byte 0 again.
  Bytes datagram =
      Hex("000102030405060708090a0b0c0d0e0f974bcd97e386fb4147a54129103f943b017feda861a95918456474b9"
          "689fa61b77ab2d7703661ba1");
  obfs::XPlusObfuscator x("hunter2");
  Bytes out(64);
  ASSERT_EQ(x.Deobfuscate(datagram, out), 40u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), Range(100, 140));

  // Fresh salts: the same plain text twice gives two datagrams, both decoding back.
  Bytes plain = Range(0, 50);
  Bytes a(66), b(66);
  ASSERT_EQ(*x.Obfuscate(plain, a), 66u);
  ASSERT_EQ(*x.Obfuscate(plain, b), 66u);
  EXPECT_NE(a, b);
  for (const Bytes& d : {a, b}) {
    Bytes back(50);
    ASSERT_EQ(x.Deobfuscate(d, back), 50u);
    EXPECT_EQ(back, plain);
  }

  // Sizes: 16 bytes is no datagram, 17 carry one byte; short buffers never get written past.
  Bytes one(1);
  EXPECT_EQ(x.Deobfuscate(std::span(datagram).first(16), out), 0u);
  EXPECT_EQ(x.Deobfuscate(std::span(datagram).first(17), one), 1u);
  EXPECT_EQ(one[0], 100);
  EXPECT_EQ(x.Deobfuscate(datagram, std::span(out).first(39)), 0u);
  Bytes small(65);
  EXPECT_TRUE(Is(x.Obfuscate(plain, small).error(), ErrShortBuffer()));

  obfs::DummyObfuscator dummy;
  EXPECT_EQ(*dummy.Obfuscate(plain, out), 50u);
  EXPECT_TRUE(Is(dummy.Obfuscate(plain, std::span(out).first(49)).error(), ErrShortBuffer()));
  EXPECT_EQ(dummy.Deobfuscate(plain, std::span(out).first(49)), 0u);
}

// Datagrams queued for reading (each optionally followed by an error) and those written.
class FakePacketConn final : public net::PacketConn {
 public:
  struct Incoming {
    Bytes data;
    std::optional<Error> err;
  };
  std::deque<Incoming>* in;
  std::vector<Bytes>* out;

  FakePacketConn(std::deque<Incoming>* i, std::vector<Bytes>* o) : in(i), out(o) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (in->empty()) co_return Fail(ErrEOF());
    Incoming next = std::move(in->front());
    in->pop_front();
    if (next.err) co_return Fail(*next.err);
    std::copy(next.data.begin(), next.data.end(), buffer.begin());
    co_return net::ReadFromResult{next.data.size(), net::Addr::Named("fake", "peer")};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    out->emplace_back(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

TEST(HysteriaObfsTest, UdpConnSkipsInvalidDatagrams) {
  auto x = std::make_shared<obfs::XPlusObfuscator>("k");
  std::deque<FakePacketConn::Incoming> in;
  std::vector<Bytes> out;
  conns::udp::ObfsUDPConn conn(std::make_unique<FakePacketConn>(&in, &out), x);
  Bytes plain = Range(0, 20);

  auto wrote = testing::RunTask(conn.WriteTo(plain, net::Addr::Named("fake", "server")));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 20u);  // the caller's count, not the 36 on the wire
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 36u);

  // A too-short datagram is skipped; the next valid one is returned.
  in.push_back({Bytes(16), std::nullopt});
  in.push_back({out[0], std::nullopt});
  Bytes buffer(100);
  auto read = testing::RunTask(conn.ReadFrom(buffer));
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(read->n)), plain);

  in.push_back({{}, Error::New("boom")});
  auto failed = testing::RunTask(conn.ReadFrom(buffer));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");

  // A datagram too large for the 65535-byte buffer once disguised is refused, not cut.
  Bytes huge(conns::udp::MaxDatagramSize - 15);
  EXPECT_FALSE(testing::RunTask(conn.WriteTo(huge, net::Addr::Named("fake", "server"))));
}

TEST(HysteriaObfsTest, WeChatHeaderAndSequence) {
  std::deque<FakePacketConn::Incoming> in;
  std::vector<Bytes> out;
  conns::wechat::ObfsWeChatUDPConn conn(std::make_unique<FakePacketConn>(&in, &out),
                                        std::make_shared<obfs::DummyObfuscator>(), 0xfffffffe);
  auto to = net::Addr::Named("fake", "server");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::RunTask(conn.WriteTo(Bytes{'x'}, to)));
  ASSERT_EQ(out.size(), 3u);
  const uint32_t sns[] = {0xfffffffe, 0xffffffff, 0};  // wraps at 2^32
  for (int i = 0; i < 3; ++i) {
    Bytes want{0xa1, 0x08};
    for (int s = 24; s >= 0; s -= 8) want.push_back(static_cast<uint8_t>(sns[i] >> s));
    want.insert(want.end(), {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30, 'x'});
    EXPECT_EQ(out[i], want) << i;
  }

  // Reading ignores the header; a datagram no longer than it gives 0 bytes and no error.
  in.push_back({Bytes(13), std::nullopt});
  in.push_back({out[1], std::nullopt});
  Bytes buffer(10);
  auto empty = testing::RunTask(conn.ReadFrom(buffer));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n, 0u);
  auto read = testing::RunTask(conn.ReadFrom(buffer));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->n, 1u);
  EXPECT_EQ(buffer[0], 'x');

  // The random first number stays below 65536.
  std::vector<Bytes> more;
  auto fresh = conns::wechat::NewObfsWeChatUDPConn(std::make_unique<FakePacketConn>(&in, &more),
                                                   std::make_shared<obfs::DummyObfuscator>());
  ASSERT_TRUE(testing::RunTask(fresh->WriteTo(Bytes{'y'}, to)));
  EXPECT_EQ(more[0][2], 0);
  EXPECT_EQ(more[0][3], 0);
}

}  // namespace
}  // namespace tessik::transport::hysteria
