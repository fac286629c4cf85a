#include "transport/uot/uot.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/run_task.h"

namespace tessik::uot {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Text(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

net::SocksAddress Ip(const char* ip, uint16_t port) {
  return net::SocksAddress(*net::IpAddr::Parse(ip), port);
}

TEST(UotTest, MarkerDomains) {
  EXPECT_EQ(MagicAddressOf(Version2), "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(MagicAddressOf(Version1), "sp.udp-over-tcp.arpa");
}

TEST(UotTest, GoldenFrames) {
  struct Case {
    net::SocksAddress to;
    std::string payload;
    std::vector<uint8_t> want;
  } cases[] = {
      {Ip("1.2.3.4", 53), "ab", Bytes({0, 1, 2, 3, 4, 0, 53, 0, 2, 'a', 'b'})},
      // An IPv4-mapped address leaves as IPv4.
      {Ip("::ffff:1.2.3.4", 53), "", Bytes({0, 1, 2, 3, 4, 0, 53, 0, 0})},
      {Ip("2001:db8::1", 443), "x",
       Bytes({1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb, 0, 1, 'x'})},
      {net::SocksAddress(std::string("a.test"), 80), "x",
       Cat(Cat(Bytes({2, 6}), Text("a.test")), Bytes({0, 80, 0, 1, 'x'}))},
  };
  for (const auto& c : cases) {
    auto frame = EncodePacket(
        c.to, std::span(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, c.want) << c.to.String();
  }
  EXPECT_FALSE(EncodePacket(Ip("1.2.3.4", 1), std::vector<uint8_t>(65536)));

  // Version 2's request: the connect flag and a SOCKS5 address.
  EXPECT_EQ(*EncodeRequest(false, Ip("1.2.3.4", 53)), Bytes({0, 1, 1, 2, 3, 4, 0, 53}));
  EXPECT_EQ(*EncodeRequest(true, net::SocksAddress(std::string("a.test"), 80)),
            Cat(Cat(Bytes({1, 3, 6}), Text("a.test")), Bytes({0, 80})));
}

// Version 2 sends its request once, in front of the first datagram; frames read back with
// their sources; a payload longer than the reader's buffer fails the read.
TEST(UotTest, PacketConnOverAStream) {
  auto [near, far] = deadline::Pipe();
  auto* farRaw = far.get();
  PacketConn conn(std::move(near), Version2, Ip("9.9.9.9", 53));
  // The pipe hands bytes over only while the other end reads: each side writes from a task
  // of its own.
  (void)testing::RunTask([&]() -> Task<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto to = net::Addr::Udp(*net::IpAddr::Parse("9.9.9.9"), 53);
    std::vector<Result<size_t>> sent;
    Spawn(executor, [&]() -> Task<void> {
      sent.push_back(co_await conn.WriteTo(Text("q1"), to));
      sent.push_back(co_await conn.WriteTo(Text("q2"), to));
    });
    std::vector<uint8_t> got(8 + 2 * 11);
    EXPECT_TRUE(co_await net::ReadFull(*farRaw, got));
    auto frame = Bytes({0, 9, 9, 9, 9, 0, 53, 0, 2});
    auto want = Cat(Bytes({0, 1, 9, 9, 9, 9, 0, 53}), Cat(Cat(frame, Text("q1")), frame));
    EXPECT_EQ(got, Cat(want, Text("q2")));

    Spawn(executor, [&]() -> Task<void> {
      (void)co_await farRaw->Write(
          *EncodePacket(net::SocksAddress(std::string("r.test"), 7), Text("answer")));
      (void)co_await farRaw->Write(*EncodePacket(Ip("1.1.1.1", 1), Text("too long for it")));
    });
    std::vector<uint8_t> buffer(16);
    auto r = co_await conn.ReadFrom(buffer);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r->n)),
                "answer");
      EXPECT_EQ(r->from.String(), "r.test:7");
    }
    std::vector<uint8_t> small(4);
    auto tooLong = co_await conn.ReadFrom(small);
    EXPECT_FALSE(tooLong);
    if (!tooLong) {
      EXPECT_EQ(tooLong.error().Text(), "UoT read: short buffer");
    }
    (void)conn.Close();
    EXPECT_EQ(sent.size(), 2u);
    for (const auto& n : sent) EXPECT_TRUE(n && *n == 2);
    co_return true;
  }());
}

}  // namespace
}  // namespace tessik::uot
