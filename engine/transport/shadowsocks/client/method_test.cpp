#include "transport/shadowsocks/client/method.h"

#include <gtest/gtest.h>

#include "common/net/packet/packet.h"
#include "testing/netbuf_test_util.h"
#include "testing/recording_conn.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/shadowaead/stream.h"

namespace tessik::shadowsocks {
namespace {

using testing::Bytes;
using testing::RecordingConn;
using testing::Text;

std::string Str(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(ShadowsocksMethodTest, ExactNames) {
  for (const char* name : {"none",
                           "aes-128-gcm",
                           "aes-192-gcm",
                           "aes-256-gcm",
                           "aes-128-ccm",
                           "aes-192-ccm",
                           "aes-256-ccm",
                           "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305",
                           "chacha8-ietf-poly1305",
                           "xchacha8-ietf-poly1305",
                           "aes-128-ctr",
                           "aes-192-ctr",
                           "aes-256-ctr",
                           "aes-128-cfb",
                           "aes-192-cfb",
                           "aes-256-cfb",
                           "rc4-md5",
                           "chacha20-ietf",
                           "xchacha20",
                           "chacha20"}) {
    auto method = Method::New(name, "password");
    ASSERT_TRUE(method) << name << ": " << method.error().Text();
    EXPECT_EQ((*method)->Name(), name);
  }
  for (const char* name : {"AES-128-GCM", "aead_aes_128_gcm", "dummy", "2022-BLAKE3-AES-128-GCM",
                           "2022-blake3-aes-192-gcm", "RABBIT128-POLY1305", "aes-192-gcm-siv",
                           "aez-384", "LEA-128-GCM", "deoxys-ii-256-128", ""}) {
    auto method = Method::New(name, "password");
    ASSERT_FALSE(method) << name;
    EXPECT_EQ(method.error().Text(), std::string("unknown method: ") + name);
  }
}

TEST(ShadowsocksMethodTest, HeaderAtOnce) {
  auto destination = socks5::ParseAddr("example.com:443");
  auto none = Method::New("none", "");
  ASSERT_TRUE(none);
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  auto conn = testing::RunTask((*none)->DialConn(std::move(wire), destination));
  ASSERT_TRUE(conn);
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0], Str(destination.Bytes()));

  auto gcm = Method::New("aes-128-gcm", "password");
  ASSERT_TRUE(gcm);
  wire = std::make_unique<RecordingConn>();
  rec = wire.get();
  conn = testing::RunTask((*gcm)->DialConn(std::move(wire), destination));
  ASSERT_TRUE(conn);
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0].size(), 16u + destination.size() + 34);  // salt, the header's chunk
}

// What a server reads from `wire`: every chunk, each as one read (reads of 64 KiB).
std::vector<std::string> ServerChunks(const std::string& wire, const char* method) {
  auto cipher = core::PickCipher(method, {}, "password");
  EXPECT_TRUE(cipher);
  auto fake = std::make_unique<testing::FakeConn>();
  fake->Push(wire);
  fake->Push(ErrEOF());
  auto server = (*cipher)->StreamConn(std::move(fake));
  return testing::RunTask([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> chunks;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      auto n = co_await server->Read(buffer);
      if (!n) break;
      chunks.emplace_back(buffer.begin(), buffer.begin() + *n);
    }
    co_return chunks;
  }());
}

TEST(ShadowsocksMethodTest, EarlyHeaderSharesTheFirstChunk) {
  auto destination = socks5::ParseAddr("1.2.3.4:80");
  auto method = Method::New("chacha20-ietf-poly1305", "password");
  ASSERT_TRUE(method);
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  auto conn = (*method)->DialEarlyConn(std::move(wire), destination);
  auto* early = net::FindCapability<net::EarlyConn>(conn.get());
  ASSERT_NE(early, nullptr);
  EXPECT_TRUE(early->NeedHandshake());
  EXPECT_TRUE(rec->writes.empty());
  EXPECT_FALSE(conn->WriterReplaceable());
  ASSERT_TRUE(testing::RunTask([&]() -> Task<bool> {
    bool ok = (co_await conn->Write(Bytes("GET / HTTP/1.1\r\n\r\n"))).has_value();
    ok = ok && (co_await conn->Write(Bytes("more"))).has_value();
    co_return ok;
  }()));
  EXPECT_FALSE(early->NeedHandshake());
  EXPECT_TRUE(conn->WriterReplaceable());
  auto chunks = ServerChunks(rec->written, "chacha20-ietf-poly1305");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], Str(destination.Bytes()) + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(chunks[1], "more");
}

// A destination that speaks first: reading before any write sends the header alone.
TEST(ShadowsocksMethodTest, EarlyReadFirstSendsTheHeader) {
  auto destination = socks5::ParseAddr("[2001:db8::1]:25");
  auto method = Method::New("aes-256-cfb", "password");
  ASSERT_TRUE(method);
  // The server's answer, sealed by a server-side stream.
  auto cipher = core::PickCipher("aes-256-cfb", {}, "password");
  auto serverWire = std::make_unique<RecordingConn>();
  auto* serverRec = serverWire.get();
  auto server = (*cipher)->StreamConn(std::move(serverWire));
  ASSERT_TRUE(testing::RunTask([&]() -> Task<bool> {
    co_return (co_await server->Write(Bytes("220 ready\r\n"))).has_value();
  }()));

  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  wire->Push(serverRec->written);
  auto conn = (*method)->DialEarlyConn(std::move(wire), destination);
  auto reply = testing::RunTask([&]() -> Task<std::string> {
    std::vector<uint8_t> buffer(100);
    auto n = co_await conn->Read(buffer);
    co_return n ? std::string(buffer.begin(), buffer.begin() + *n) : n.error().Text();
  }());
  EXPECT_EQ(reply, "220 ready\r\n");
  ASSERT_EQ(rec->writes.size(), 2u);  // the IV and the header
  auto chunks = ServerChunks(rec->written, "aes-256-cfb");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], Str(destination.Bytes()));
}

TEST(ShadowsocksMethodTest, DatagramsCarryTheirAddress) {
  boost::asio::io_context io;
  for (const char* name : {"none", "aes-128-gcm", "chacha20"}) {
    SCOPED_TRACE(name);
    auto method = Method::New(name, "password");
    ASSERT_TRUE(method);
    auto cipher =
        core::PickCipher(std::string_view(name) == "none" ? "dummy" : name, {}, "password");
    ASSERT_TRUE(cipher);
    auto server = (*cipher)->PacketConn(
        packet::NewEnhancePacketConn(net::NewUdpConn(testing::UdpSocket(io))));
    net::Addr serverAddr = server->LocalAddr();
    auto client = (*method)->DialPacketConn(net::NewUdpConn(testing::UdpSocket(io)), serverAddr);
    net::Addr destination = net::Addr::Udp(net::IpAddr::V4(10, 9, 8, 7), 53);
    testing::RunTask(io, [&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await client->WriteTo(Bytes("query"), destination));
      auto got = co_await server->WaitReadFrom();
      CO_ASSERT_TRUE(got);
      auto addr = socks5::SplitAddr(got->data.Bytes());
      EXPECT_EQ(addr.String(), "10.9.8.7:53");
      EXPECT_EQ(Text(got->data.Bytes().subspan(addr.size())), "query");

      // The reply names its source in front of the payload.
      auto reply = socks5::ParseAddr("example.org:5353");
      std::string datagram = Str(reply.Bytes()) + "answer";
      CO_ASSERT_TRUE(co_await server->WriteTo(Bytes(datagram), got->from));
      auto back = co_await client->WaitReadFrom();
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(Text(back->data.Bytes()), "answer");
      EXPECT_EQ(back->from.String(), "example.org:5353");

      // A reply without an address is refused.
      CO_ASSERT_TRUE(co_await server->WriteTo(Bytes("\x09garbage"), got->from));
      std::vector<uint8_t> buffer(100);
      auto bad = co_await client->ReadFrom(buffer);
      CO_ASSERT_TRUE(!bad);
      EXPECT_TRUE(Is(bad.error(), ErrBadPacketAddress()));
    }());
  }
}

}  // namespace
}  // namespace tessik::shadowsocks
