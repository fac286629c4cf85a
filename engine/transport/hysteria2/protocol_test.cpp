#include "transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/pipe_feed.h"
#include "testing/run_task.h"
#include "transport/hysteria/core/frag.h"
#include "transport/hysteria2/salamander.h"

namespace tessik::transport::hysteria2 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Hysteria2ProtocolTest, TcpRequestAndResponse) {
  auto request = EncodeTCPRequest("a.test:443", 3);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->size(), 2u + 1 + 10 + 1 + 3);
  EXPECT_EQ((*request)[0], 0x44);  // 0x401 as a two-byte varint
  EXPECT_EQ((*request)[1], 0x01);
  EXPECT_EQ((*request)[2], 10);
  EXPECT_EQ(std::string(request->begin() + 3, request->begin() + 13), "a.test:443");
  EXPECT_EQ((*request)[13], 3);

  // The server reads it after the stream hook took the id.
  Bytes afterID(request->begin() + 2, request->end());
  auto address =
      testing::FeedPipe<std::string>(afterID, [](net::Conn& c) { return ReadTCPRequest(c); });
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "a.test:443");

  auto ok = EncodeTCPResponse(true, "", 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Bytes{0, 0, 0}));
  auto refused = EncodeTCPResponse(false, "no", 2);
  ASSERT_TRUE(refused);
  auto read =
      testing::FeedPipe<TCPResponse>(*refused, [](net::Conn& c) { return ReadTCPResponse(c); });
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->OK);
  EXPECT_EQ(read->Message, "no");

  // Lengths a hostile peer could use to make us buffer without end, and cut streams.
  EXPECT_FALSE(EncodeTCPRequest(std::string(2049, 'a'), 0));
  EXPECT_FALSE(EncodeTCPRequest("a:1", 4097));
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{0x48, 0x01}, "invalid address length: 2049"},  // varint 2049
      {{0x03, 'a', ':', '1', 0x50, 0x01}, "invalid padding length: 4097"},
      {{0x03, 'a', ':'}, "unexpected EOF"},
      {{}, "EOF"},
  };
  for (const auto& c : cases) {
    auto got = testing::FeedPipe<std::string>(c.bytes,
                                              [](net::Conn& conn) { return ReadTCPRequest(conn); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Hysteria2ProtocolTest, UdpMessages) {
  Bytes data{'h', 'e', 'y'};
  UDPMessage m{.SessionID = 0x01020304,
               .MsgID = 5,
               .FragID = 0,
               .FragCount = 1,
               .Addr = "1.2.3.4:53",
               .Data = data};
  Bytes packed = m.Pack();
  Bytes want{1, 2, 3, 4, 0, 5, 0, 1, 10};
  want.insert(want.end(), m.Addr.begin(), m.Addr.end());
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(packed, want);
  EXPECT_EQ(m.Size(), packed.size());

  auto back = UnpackUDPMessage(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, 0x01020304u);
  EXPECT_EQ(back->MsgID, 5);
  EXPECT_EQ(back->Addr, "1.2.3.4:53");
  EXPECT_EQ(Bytes(back->Data.begin(), back->Data.end()), data);
  EXPECT_EQ(UnpackUDPMessage(std::span(packed).first(12)).error().Text(), "unexpected EOF");
  EXPECT_EQ(UnpackUDPMessage(std::span(packed).first(5)).error().Text(), "unexpected EOF");
  Bytes noAddr{1, 2, 3, 4, 0, 5, 0, 1, 0};
  EXPECT_EQ(UnpackUDPMessage(noAddr).error().Text(), "invalid address");

  // A 3000-byte payload at the QUIC layer's datagram size goes in fragments and comes back
  // whole, whatever their order.
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  m.Data = big;
  auto frags = hysteria::core::Fragment(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  std::vector<Bytes> wire;
  for (const auto& f : *frags) {
    EXPECT_LE(f.Size(), 1200u);
    wire.push_back(f.Pack());
  }
  hysteria::core::Defragger<UDPMessage> defrag;
  std::optional<UDPMessage> whole;
  for (int i : {2, 0, 1}) {
    auto got = UnpackUDPMessage(wire[i]);
    ASSERT_TRUE(got);
    whole = defrag.Feed(*got);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->Data.begin(), whole->Data.end()), big);
  EXPECT_EQ(whole->Addr, "1.2.3.4:53");
  EXPECT_TRUE(Is(hysteria::core::Fragment(m, m.HeaderSize()).error(),
                 hysteria::core::ErrDatagramTooLarge()));
}

TEST(Hysteria2ProtocolTest, SalamanderMatchesBlake2b) {
  // python3: salt = bytes(range(8)); k = hashlib.blake2b(b"hunter2" + salt, digest_size=32)
  //          salt + bytes(p ^ k.digest()[i % 32] for i, p in enumerate(bytes(range(100, 140))))
  const char* hex =
      "000102030405060778618eb311df64b95bb2f252f54bd062c756b2fd6b46f1112dce26a53bf5f0b298816e53f1"
      "3f8459";
  Bytes datagram;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    datagram.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  SalamanderObfuscator s("hunter2");
  Bytes out(64);
  ASSERT_EQ(s.Deobfuscate(datagram, out), 40u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(out[i], 100 + i) << i;
  // In place, as QUIC turns back a datagram it received.
  Bytes inPlace = datagram;
  ASSERT_EQ(s.Deobfuscate(inPlace, inPlace), 40u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, inPlace.begin()));

  Bytes plain(100, 'p');
  Bytes sent(108);
  ASSERT_EQ(*s.Obfuscate(plain, sent), 108u);
  Bytes back(100);
  ASSERT_EQ(s.Deobfuscate(sent, back), 100u);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(s.Deobfuscate(std::span(sent).first(8), back), 0u);
  EXPECT_TRUE(Is(s.Obfuscate(plain, std::span(sent).first(107)).error(), ErrShortBuffer()));
}

// Datagrams of every size around the key's 32-byte period and up to a full packet: each byte is
// the plain byte XOR BLAKE2b-256(password || salt) at its place, in place and out of place.
TEST(Hysteria2ProtocolTest, SalamanderAtEverySize) {
  SalamanderObfuscator s("hunter2");
  for (size_t size : {1, 31, 32, 33, 63, 64, 65, 100, 1200, 1371, 1452}) {
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + size);
    Bytes sent(size + 8);
    ASSERT_EQ(*s.Obfuscate(plain, sent), size + 8) << size;
    uint8_t key[32];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof key);
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>("hunter2"), 7);
    crypto_generichash_update(&state, sent.data(), 8);
    crypto_generichash_final(&state, key, sizeof key);
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(sent[8 + i], plain[i] ^ key[i % 32]) << size << " at " << i;
    }
    Bytes inPlace = sent;
    ASSERT_EQ(s.Deobfuscate(inPlace, inPlace), size) << size;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << size;
  }
  // Salts are fresh for every datagram.
  Bytes one(1), a(9), b(9);
  ASSERT_TRUE(s.Obfuscate(one, a));
  ASSERT_TRUE(s.Obfuscate(one, b));
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));
}

}  // namespace
}  // namespace tessik::transport::hysteria2
