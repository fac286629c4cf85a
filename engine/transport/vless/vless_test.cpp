// VLESS: the request header and response case tables, the packet framing (short buffers,
// oversized packets) and fuzz-style reads of hostile responses.

#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"

namespace tessik::vless {
namespace {

namespace asio = boost::asio;

constexpr char kId[] = "01020304-0506-0708-090a-0b0c0d0e0f10";

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

constexpr char kIdHex[] = "0102030405060708090a0b0c0d0e0f10";

TEST(Vless, RequestHeaderTable) {
  auto id = utils::UUIDMap(kId);
  Addons vision{XRV, ""};
  std::string visionHex = "0a10" + Hex(testing::Bytes(XRV));
  struct Case {
    std::string name;
    net::SocksAddress destination;
    bool udp, mux;
    std::vector<uint8_t> addons;
    std::string payload;
    std::string hex;
  };
  const Case cases[] = {
      {"ipv4 tcp",
       {net::IpAddr::V4(1, 2, 3, 4), 443},
       false,
       false,
       {},
       "abc",
       std::string("00") + kIdHex + "00" + "01" + "01bb" + "01" + "01020304" + "616263"},
      {"domain",
       {std::string("example.com"), 80},
       false,
       false,
       {},
       "",
       std::string("00") + kIdHex + "00" + "01" + "0050" + "02" + "0b" +
           Hex(testing::Bytes("example.com"))},
      {"ipv6 udp",
       {*net::IpAddr::Parse("2001:db8::1"), 53},
       true,
       false,
       {},
       "q",
       std::string("00") + kIdHex + "00" + "02" + "0035" + "03" +
           "20010db8000000000000000000000001" + "71"},
      {"mux",
       {net::IpAddr::V4(9, 9, 9, 9), 53},
       true,
       true,
       {},
       "x",
       std::string("00") + kIdHex + "00" + "03" + "78"},
      {"vision addons",
       {net::IpAddr::V4(1, 2, 3, 4), 443},
       false,
       false,
       vision.Marshal(),
       "",
       std::string("00") + kIdHex + "12" + visionHex + "01" + "01bb" + "01" + "01020304"},
  };
  for (const auto& c : cases) {
    auto dst = DstAddr::From(c.destination, c.udp, c.mux);
    auto bytes = detail::EncodeRequest(id, c.addons, dst, testing::Bytes(c.payload));
    EXPECT_EQ(Hex(bytes), c.hex) << c.name;
  }
  // Exactly the 29 bytes of the plain IPv4 case.
  EXPECT_EQ(
      detail::EncodeRequest(id, {}, DstAddr::From({net::IpAddr::V4(1, 2, 3, 4), 443}, false, false),
                            testing::Bytes("abc"))
          .size(),
      29u);
  auto parsed = Addons::Unmarshal(vision.Marshal());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Flow, XRV);
}

// A client connection over one end of a pipe; the test plays the server on the other.
struct Pair {
  std::unique_ptr<net::Conn> client;
  std::unique_ptr<net::Conn> server;
};

Pair MakePair(const DstAddr& dst) {
  auto [near, far] = deadline::Pipe();
  auto client = Client::New(kId, std::nullopt);
  auto conn = (*client)->StreamConn(std::move(near), dst);
  return {std::move(*conn), std::move(far)};
}

TEST(Vless, HeaderGoesWithTheFirstWriteAlsoWhenEmpty) {
  asio::io_context io;
  auto pair = MakePair(DstAddr::From({net::IpAddr::V4(1, 2, 3, 4), 443}, false, false));
  auto* early = dynamic_cast<net::EarlyConn*>(pair.client.get());
  ASSERT_NE(early, nullptr);
  EXPECT_TRUE(early->NeedHandshake());
  testing::RunTask(io, [&]() -> Task<void> {
    std::string got(26, '\0');
    auto read = [&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await net::ReadFull(*pair.server,
                                            {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    };
    using namespace asio::experimental::awaitable_operators;
    auto write = [&]() -> Task<void> { CO_ASSERT_TRUE(co_await pair.client->Write({})); };
    co_await (read() && write());
  }());
  EXPECT_FALSE(early->NeedHandshake());
  EXPECT_TRUE(pair.client->WriterReplaceable());
}

TEST(Vless, ResponseCases) {
  struct Case {
    std::string name;
    std::string response;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"no addons", std::string("\x00\x00", 2) + "payload", "payload", ""},
      {"addons skipped", std::string("\x00\x03xyz", 5) + "payload", "payload", ""},
      {"bad version", std::string("\x01\x00", 2) + "payload", "", "unexpected response version"},
      {"cut inside the addons", std::string("\x00\x05xy", 4), "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto pair = MakePair(DstAddr::From({net::IpAddr::V4(1, 2, 3, 4), 443}, false, false));
    testing::RunTask(io, [&]() -> Task<void> {
      auto serve = [&]() -> Task<void> {
        (void)co_await pair.server->Write(testing::Bytes(c.response));
        (void)pair.server->Close();
      };
      Spawn(co_await asio::this_coro::executor, serve);
      std::string data;
      std::optional<Error> err;
      uint8_t buffer[64];
      for (;;) {
        auto n = co_await pair.client->Read(buffer);
        if (!n) {
          err = n.error();
          break;
        }
        data.append(reinterpret_cast<char*>(buffer), *n);
      }
      // Releases the server's write that the failed read left unread.
      (void)pair.client->Close();
      EXPECT_EQ(data, c.data) << c.name;
      if (c.error.empty()) {
        EXPECT_TRUE(Is(*err, ErrEOF())) << c.name << ": " << err->Text();
      } else {
        EXPECT_EQ(err->Text(), c.error) << c.name;
      }
    }());
  }
}

TEST(Vless, PacketFramingKeepsStepOnShortBuffersAndRefusesLongPackets) {
  asio::io_context io;
  auto [near, far] = deadline::Pipe();
  auto packets = NewPacketConn(std::move(near), net::Addr::Udp(net::IpAddr::V4(8, 8, 8, 8), 53));
  testing::RunTask(io, [&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      // A packet of 10 bytes, then one of 3.
      (void)co_await far->Write(testing::Bytes(std::string("\x00\x0a", 2) + "0123456789" +
                                               std::string("\x00\x03", 2) + "abc"));
    };
    Spawn(co_await asio::this_coro::executor, serve);
    uint8_t small[4];
    auto first = co_await packets->ReadFrom(small);
    CO_ASSERT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), ErrShortBuffer()));
    auto second = co_await packets->ReadFrom(small);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->n, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "abc");
    EXPECT_EQ(second->from.String(), "8.8.8.8:53");

    std::vector<uint8_t> huge(70000, 1);
    auto refused = co_await packets->WriteTo(huge, net::Addr());
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrPacketTooLarge()));
  }());
}

TEST(Vless, HostileResponsesEndInKnownErrors) {
  std::string valid = std::string("\x00\x02zz", 4) + "some payload bytes";
  int failures = testing::FuzzDecoder(
      testing::Bytes(valid), 424242, 300, {"unexpected response version", "unexpected EOF"},
      [](net::Conn& in) -> Task<Status> {
        auto client = Client::New(kId, std::nullopt);
        auto conn =
            (*client)->StreamConn(std::make_unique<testing::BorrowedConn>(in),
                                  DstAddr::From({net::IpAddr::V4(1, 2, 3, 4), 443}, false, false));
        uint8_t buffer[16];
        for (;;) {
          auto n = co_await (*conn)->Read(buffer);
          if (!n) co_return Fail(n.error());
        }
      });
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace tessik::vless
