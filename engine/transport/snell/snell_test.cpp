#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/socket_conn.h"
#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/recording_conn.h"
#include "testing/run_bounded.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/shadowaead/stream.h"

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

// The pool against a server side made of the AEAD framing on accepted loopback sockets: the
// idle age, the reuse order and the zero chunk that comes before a reused connection's reply.
TEST(SnellPool, ReusesWithinTheAgeAndSkipsAZeroChunkBeforeTheReply) {
  const std::vector<uint8_t> psk = {'k', 'e', 'y'};
  auto outcome = testing::RunTask([&]() -> Task<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    std::vector<std::unique_ptr<net::Conn>> servers;  // the server side of each dial
    int dials = 0;
    pool::Clock::time_point now = pool::Clock::now();
    auto pool = Pool::New(
        [&](context::ContextPtr) -> Task<Result<std::unique_ptr<Snell>>> {
          ++dials;
          asio::ip::tcp::socket c(executor);
          co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          servers.push_back(
              std::make_unique<shadowaead::Conn>(net::NewTcpConn(std::move(s)), NewAES128GCM(psk)));
          co_return StreamConn(net::NewTcpConn(std::move(c)), psk, 2);
        },
        [&] { return now; });
    // One response on the dial's server side: `reply` bytes, then its zero chunk.
    auto exchange = [&](PoolConn& conn, net::Conn& server, bool zeroFirst) -> Task<std::string> {
      if (zeroFirst) (void)co_await server.Write({});
      const uint8_t reply[] = {0, 'o', 'k'};
      (void)co_await server.Write(reply);
      (void)co_await server.Write({});
      std::string got;
      uint8_t buffer[16];
      for (;;) {
        auto n = co_await conn.Read(buffer);
        if (!n) {
          if (!Is(n.error(), shadowaead::ErrZeroChunk())) co_return n.error().Text();
          break;
        }
        got.append(reinterpret_cast<const char*>(buffer), *n);
      }
      co_return got;
    };
    auto idle = [&](size_t want) -> Task<bool> {
      asio::steady_timer timer(executor);
      for (int i = 0; i < 500 && pool->IdleCount() != want; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return pool->IdleCount() == want;
    };

    auto first = co_await pool->Get();
    if (!first) co_return first.error().Text();
    if (auto got = co_await exchange(**first, *servers[0], false); got != "ok") co_return got;
    (void)(*first)->Close();
    if (!co_await idle(1)) co_return "not pooled";

    now += std::chrono::milliseconds(15000);
    auto second = co_await pool->Get();
    if (!second || dials != 1) co_return "not reused at 15000 ms";
    // The server's zero chunk that answers the client's half-close comes before the reply.
    if (auto got = co_await exchange(**second, *servers[0], true); got != "ok") co_return got;
    (void)(*second)->Close();
    if (!co_await idle(1)) co_return "not pooled again";

    now += std::chrono::milliseconds(15001);
    auto third = co_await pool->Get();
    if (!third || dials != 2) co_return "reused at 15001 ms";
    (void)(*third)->Close();  // its response never ended: closed, not pooled
    co_return pool->IdleCount() == 0 ? "" : "pooled an unfinished response";
  }());
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tessik::snell::snell_test
