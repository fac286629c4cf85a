#include "transport/shadowsocks/shadowaead/packet.h"

#include <gtest/gtest.h>

#include "common/net/packet/packet.h"
#include "testing/netbuf_test_util.h"

namespace tessik::shadowaead {
namespace {

using testing::Bytes;
using testing::Text;

std::shared_ptr<const Cipher> Method(size_t keySize = 32) {
  auto m = AESGCM(std::vector<uint8_t>(keySize, 2));
  EXPECT_TRUE(m);
  return std::shared_ptr<const Cipher>(std::move(*m));
}

TEST(ShadowaeadPacketTest, PackAndUnpack) {
  auto method = Method();
  std::vector<uint8_t> dst(100);
  auto packet = Pack(dst, Bytes("datagram"), *method);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 32u + 8 + 16);
  std::vector<uint8_t> other(100);
  auto second = Pack(other, Bytes("datagram"), *method);
  ASSERT_TRUE(second);
  // A fresh salt each: the same payload never looks the same twice.
  EXPECT_NE(std::vector<uint8_t>(packet->begin(), packet->end()),
            std::vector<uint8_t>(second->begin(), second->end()));
  // In place: the plaintext lands behind the salt in the packet's own bytes.
  auto plain = Unpack(packet->subspan(32), *packet, *method);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Text(*plain), "datagram");

  std::vector<uint8_t> small(32 + 16 + 7);
  EXPECT_TRUE(Is(Pack(small, Bytes("datagram"), *method).error(), ErrShortBuffer()));
  std::vector<uint8_t> into(7);
  EXPECT_TRUE(Is(Unpack(into, *second, *method).error(), ErrShortBuffer()));
}

TEST(ShadowaeadPacketTest, ShortPackets) {
  auto method = Method();
  std::vector<uint8_t> dst(100);
  auto empty = Pack(dst, {}, *method);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 32u + 16);
  std::vector<uint8_t> out(10);
  auto plain = Unpack(out, *empty, *method);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  for (size_t keep : {size_t{47}, size_t{31}, size_t{0}}) {
    auto cut = Unpack(out, empty->first(keep), *method);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(Is(cut.error(), ErrShortPacket())) << keep;
    EXPECT_EQ(cut.error().Text(), "short packet");
  }
  (*empty)[40] ^= 1;
  EXPECT_FALSE(Unpack(out, *empty, *method));
}

TEST(ShadowaeadPacketTest, PacketConnOverUdp) {
  boost::asio::io_context io;
  auto method = Method(16);
  auto plainSocket = net::NewUdpConn(testing::UdpSocket(io));
  auto* plain = plainSocket.get();
  PacketConn a(packet::NewEnhancePacketConn(net::NewUdpConn(testing::UdpSocket(io))), method);
  PacketConn b(packet::NewEnhancePacketConn(std::move(plainSocket)), method);
  net::Addr toB = b.LocalAddr();
  testing::RunTask(io, [&]() -> Task<void> {
    auto sent = co_await a.WriteTo(Bytes("hello"), toB);
    CO_ASSERT_TRUE(sent && *sent == 5);
    auto got = co_await b.WaitReadFrom();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Text(got->data.Bytes()), "hello");
    EXPECT_EQ(got->from, a.LocalAddr());

    CO_ASSERT_TRUE(co_await a.WriteTo(Bytes("again"), toB));
    std::vector<uint8_t> buffer(1500);
    auto read = co_await b.ReadFrom(buffer);
    CO_ASSERT_TRUE(read && read->n == 5);
    EXPECT_EQ(Text({buffer.data(), 5}), "again");

    // An empty datagram and one shorter than salt and tag are refused, not handed out.
    CO_ASSERT_TRUE(co_await plain->WriteTo({}, a.LocalAddr()));
    auto empty = co_await a.WaitReadFrom();
    CO_ASSERT_TRUE(!empty);
    EXPECT_TRUE(Is(empty.error(), ErrShortPacket())) << empty.error().Text();
    CO_ASSERT_TRUE(co_await plain->WriteTo(Bytes("short"), a.LocalAddr()));
    auto shortOne = co_await a.ReadFrom(buffer);
    CO_ASSERT_TRUE(!shortOne);
    EXPECT_TRUE(Is(shortOne.error(), ErrShortPacket()));
  }());
}

}  // namespace
}  // namespace tessik::shadowaead
