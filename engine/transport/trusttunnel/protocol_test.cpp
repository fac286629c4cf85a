// The trust tunnel's credentials, address form and UDP records.

#include "transport/trusttunnel/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/net/io.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::trusttunnel {
namespace {

using testing::FakeConn;

TEST(TrustTunnelProtocol, BasicAuth) {
  EXPECT_EQ(BasicAuthValue("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(BasicAuthValue("u", "p"), "Basic dTpw");  // padding kept
  struct Case {
    std::string value;
    std::optional<BasicAuth> want;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", BasicAuth{"user", "pass"}},
      {"basic dXNlcjpwYXNz", BasicAuth{"user", "pass"}},
      {"BASIC dXNlcjpwYXNz", BasicAuth{"user", "pass"}},
      {BasicAuthValue("a", "b:c:d"), BasicAuth{"a", "b:c:d"}},
      {BasicAuthValue("", ""), BasicAuth{"", ""}},
      {"Basic dXNlcnBhc3M=", std::nullopt},  // "userpass": no colon
      {"Basic", std::nullopt},
      {"Basic !!!!", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic  dXNlcjpwYXNz", std::nullopt},  // nothing is trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseBasicAuth(c.value), c.want);
  }
  EXPECT_EQ(TcpUserAgent(), "windows velmora/1.10.0");
}

TEST(TrustTunnelProtocol, SixteenByteAddresses) {
  struct Case {
    std::string ip;
    std::array<uint8_t, 16> bytes;
  } cases[] = {
      {"192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {"0.0.0.0", {}},
      {"2001:db8::7", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = net::IpAddr::Parse(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(Put16BytesIp(*ip), c.bytes);
    EXPECT_EQ(Parse16BytesIp(c.bytes), *ip);
  }
  EXPECT_TRUE(Parse16BytesIp(Put16BytesIp(*net::IpAddr::Parse("::1"))).Is6());
}

std::string Str(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(TrustTunnelProtocol, RecordsBothWays) {
  const auto dns = net::Addr::Udp(net::IpAddr::V4(192, 0, 2, 1), 53);
  const std::string payload(100, 'q');
  auto client =
      ClientRecord({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, dns);
  ASSERT_TRUE(client);
  EXPECT_EQ(ClientHeaderSize(), 48u);
  ASSERT_EQ(client->size(), 4u + 37 + 7 + 100);
  const std::string header = std::string("\0\0\0\x90", 4) + std::string(18, '\0') +
                             std::string(12, '\0') + std::string("\xc0\x00\x02\x01", 4) +
                             std::string("\0\x35", 2) + "\x07" + "velmora";
  EXPECT_EQ(Str(*client).substr(0, 48), header);

  auto server = ServerRecord({}, net::Addr::Udp(*net::IpAddr::Parse("::1"), 5353));
  ASSERT_TRUE(server);
  EXPECT_EQ(Str(*server), std::string("\0\0\0\x24", 4) + std::string(15, '\0') + "\x01" +
                              "\x14\xe9" + std::string(18, '\0'));

  const auto named = net::Addr::Domain("example.com", 53);
  auto refused = ClientRecord({}, named);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "only support IP");
  EXPECT_FALSE(ServerRecord({}, named));

  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    // What the client wrote, read by the service; then the server's empty datagram.
    FakeConn wire;
    wire.Push(Str(*client).substr(0, 10));
    wire.Push(Str(*client).substr(10) + Str(*server));
    std::vector<uint8_t> out(200);
    auto got = co_await ReadClientRecord(wire, out);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->n, 100u);
    EXPECT_EQ(got->addr, dns);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 100), payload);
    auto empty = co_await ReadServerRecord(wire, out);
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(empty->n, 0u);
    EXPECT_EQ(empty->addr.String(), "[::1]:5353");
    EXPECT_TRUE(empty->addr.Ip().Is6());
    wire.Push(ErrEOF());
    auto end = co_await ReadServerRecord(wire, out);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF()));
  }());
}

TEST(TrustTunnelProtocol, BrokenRecords) {
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    std::vector<uint8_t> out(64);
    {
      FakeConn wire;
      wire.Push(std::string("\0\0\0\x23", 4) + std::string(36, '\0'));
      auto r = co_await ReadServerRecord(wire, out);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "invalid udp length: 35");
    }
    {
      // 37 + N - 1 with N = 7: the length field is shown, not the difference.
      FakeConn wire;
      wire.Push(std::string("\0\0\0\x2b", 4) + std::string(36, '\0') + "\x07" + "velmora");
      auto r = co_await ReadClientRecord(wire, out);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "invalid udp length: 43");
    }
    {
      // A payload larger than the buffer stays unread.
      FakeConn wire;
      wire.Push(std::string("\0\0\0\x65", 4) + std::string(36, '\0') + std::string(65, 'x'));
      auto r = co_await ReadServerRecord(wire, out);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrShortBuffer()));
      std::vector<uint8_t> rest(65);
      EXPECT_TRUE(co_await net::ReadFull(wire, rest));
    }
    {
      // A tunnel that ends inside the fixed part or the payload is cut short.
      FakeConn wire;
      wire.Push(std::string("\0\0\0", 3));
      wire.Push(ErrEOF());
      auto r = co_await ReadServerRecord(wire, out);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), net::ErrUnexpectedEOF()));
      FakeConn cut;
      cut.Push(std::string("\0\0\0\x30", 4) + std::string(36, '\0') + "abc");
      cut.Push(ErrEOF());
      auto p = co_await ReadServerRecord(cut, out);
      CO_ASSERT_FALSE(p);
      EXPECT_TRUE(Is(p.error(), net::ErrUnexpectedEOF()));
    }
  }());
}

}  // namespace
}  // namespace tessik::trusttunnel
