#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/recording_conn.h"
#include "testing/run_bounded.h"

namespace tessik::snell::snell_test {
namespace {

using testing::RecordingConn;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Snell, RequestHeaders) {
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    for (int version : {1, 2, 3}) {
      RecordingConn conn;
      CO_ASSERT_TRUE(co_await WriteHeader(conn, "a", 80, version));
      const char command = version == 2 ? 5 : 1;
      EXPECT_EQ(conn.written, std::string({1, command, 0, 1, 'a', 0, 80}));
    }
    RecordingConn udp;
    auto refused = co_await WriteUDPHeader(udp, 2);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "unsupport UDP version");
    EXPECT_TRUE(udp.written.empty());
    CO_ASSERT_TRUE(co_await WriteUDPHeader(udp, 3));
    EXPECT_EQ(udp.written, std::string({1, 6, 0}));
    EXPECT_FALSE(co_await WriteHeader(udp, std::string(256, 'h'), 1, 1));
  }());
}

TEST(Snell, ReplyByte) {
  struct Case {
    std::string reply;
    std::string result;  // the data read, or the error text
  };
  const std::vector<Case> cases = {
      {std::string("\x00", 1) + "data", "data"},
      {std::string("\x02\x07\x03", 3) + "bad", "server reported code: 7, message: bad"},
      {std::string("\x02\x07\x00", 3), "server reported code: 7, message: "},
      {"\x01", "command not support"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto fake = std::make_unique<RecordingConn>();
    fake->Push(c.reply);
    Snell s(std::move(fake));
    testing::RunTask(io, [&]() -> Task<void> {
      uint8_t buf[16];
      auto n = co_await s.Read(buf);
      std::string got = n ? std::string(reinterpret_cast<char*>(buf), *n) : n.error().Text();
      EXPECT_EQ(got, c.result);
      EXPECT_TRUE(s.ReplyRead());
    }());
  }
}

TEST(Snell, UdpPackets) {
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    RecordingConn conn;
    const std::string big(16384, 'p');
    auto target = socks5::ParseAddr("1.2.3.4:53");
    auto n = co_await WritePacket(conn, target, Bytes(big));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 16384u);
    CO_ASSERT_TRUE(conn.writes.size() == 2u);
    const std::string head({1, 0, 4, 1, 2, 3, 4, 0, 53});
    EXPECT_EQ(conn.writes[0], head + big.substr(0, 16383));
    EXPECT_EQ(conn.writes[1], head + "p");
    RecordingConn named;
    const std::string name(255, 'n');
    (void)co_await WritePacket(named, socks5::ParseAddr(name + ":7"), Bytes("x"));
    EXPECT_EQ(named.written,
              std::string({1, static_cast<char>(255)}) + name + std::string({0, 7}) + "x");

    struct ReadCase {
      std::string packet;
      std::string result;
    };
    const std::vector<ReadCase> reads = {
        {std::string({4, 1, 2, 3, 4, 0, 53}) + "hello", "1.2.3.4:53 hel"},
        {std::string({4, 1, 2, 3, 4, 0}), "insufficient UDP length"},
        {std::string({5, 1, 2}), "ip version invalid"},
        {std::string(19, '\0').replace(0, 1, "\x06"), "[::]:0 "},
    };
    for (const auto& r : reads) {
      RecordingConn in;
      in.Push(r.packet);
      uint8_t buf[3];
      auto got = co_await ReadPacket(in, buf);
      std::string text =
          got ? got->from.String() + " " + std::string(reinterpret_cast<char*>(buf), got->n)
              : got.error().Text();
      EXPECT_EQ(text, r.result);
    }
  }());
}

TEST(Snell, KeyMatchesTheArgon2Tool) {
  auto argon2 = testing::FindProgram("argon2");
  if (!argon2) GTEST_SKIP() << "argon2 missing";
  const std::string salt = "0123456789abcdef";
  auto ran =
      testing::RunBounded({*argon2, salt, "-id", "-t", "3", "-k", "8", "-p", "1", "-l", "32", "-r"},
                          "snell psk", std::chrono::seconds(10));
  ASSERT_TRUE(testing::ExitedWith(ran, 0)) << ran.out;
  auto key = DeriveKey(Bytes("snell psk"), Bytes(salt));
  ASSERT_TRUE(key);
  std::string hex;
  for (uint8_t b : *key) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex + "\n", ran.out);
}

// The reply and packet readers over mutated input: errors, never a crash.
TEST(Snell, MutatedRepliesAndPackets) {
  const std::string reply = std::string("\x02\x07\x03", 3) + "bad";
  testing::FuzzDecoder(Bytes(reply), 120, 100, {"*"}, [](net::Conn& conn) -> Task<Status> {
    Snell s(std::make_unique<testing::BorrowedConn>(conn));
    uint8_t buf[64];
    auto n = co_await s.Read(buf);
    if (!n) co_return Fail(n.error());
    co_return Status{};
  });
  const std::string packet = std::string({4, 1, 2, 3, 4, 0, 53}) + "payload";
  testing::FuzzDecoder(Bytes(packet), 121, 100, {"*"}, [](net::Conn& conn) -> Task<Status> {
    uint8_t buf[64];
    auto r = co_await ReadPacket(conn, buf);
    if (!r) co_return Fail(r.error());
    co_return Status{};
  });
}

}  // namespace
}  // namespace tessik::snell::snell_test
