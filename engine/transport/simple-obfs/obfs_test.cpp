#include "transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <regex>

#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::obfs {
namespace {

using testing::FakeConn;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ObfsHttp, RequestLines) {
  for (const auto& [port, hostLine] :
       std::vector<std::pair<std::string, std::string>>{{"80", "Host: cdn.test\r\n"},
                                                        {"080", "Host: cdn.test:080\r\n"},
                                                        {"8388", "Host: cdn.test:8388\r\n"}}) {
    boost::asio::io_context io;
    auto fake = std::make_unique<FakeConn>();
    auto* raw = fake.get();
    auto conn = NewHTTPObfs(std::move(fake), "cdn.test", port);
    std::string data(1000, 'd');
    testing::RunTask(io, [&]() -> Task<void> {
      auto n = co_await conn->Write(View(data));
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1000u);
      CO_ASSERT_TRUE(co_await conn->Write(View("next")));
    }());
    const std::regex form("GET / HTTP/1\\.1\r\n" + hostLine +
                          "User-Agent: curl/7\\.([0-9]|[1-4][0-9]|5[0-3])\\.[01]\r\n"
                          "Content-Length: 1000\r\nConnection: Upgrade\r\n"
                          "Sec-Websocket-Key: [A-Za-z0-9_-]{22}==\r\nUpgrade: websocket\r\n\r\n");
    std::string head = raw->written.substr(0, raw->written.find("\r\n\r\n") + 4);
    EXPECT_TRUE(std::regex_match(head, form)) << head;
    EXPECT_EQ(raw->written.substr(head.size()), data + "next");
  }
}

TEST(ObfsHttp, EmptyFirstWriteHasNoContentLength) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewHTTPObfs(std::move(fake), "cdn.test", "80");
  testing::RunTask(io, [&]() -> Task<void> { (void)co_await conn->Write({}); }());
  EXPECT_EQ(raw->written.find("Content-Length"), std::string::npos);
}

TEST(ObfsHttp, ReplyHeaderIsDroppedEvenWhenSplit) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("HTTP/1.1 101 Switching Protocols\r\nServer: x\r"));
  fake->Push(std::string("\n\r\n") + std::string(100, 'b'));
  fake->Push(std::string("after"));
  auto conn = NewHTTPObfs(std::move(fake), "cdn.test", "80");
  testing::RunTask(io, [&]() -> Task<void> {
    uint8_t buffer[60];
    auto first = co_await conn->Read(buffer);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 60u);
    auto second = co_await conn->Read(buffer);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, 40u);
    auto third = co_await conn->Read(buffer);
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *third), "after");
  }());
}

TEST(ObfsTls, HelloLayout) {
  std::string data(100, 'x');
  auto hello = MakeClientHelloMsg(View(data), "0123456789");
  ASSERT_EQ(hello.size(), 327u);
  EXPECT_EQ((hello[3] << 8 | hello[4]), 322);
  EXPECT_EQ((hello[6] << 16 | hello[7] << 8 | hello[8]), 318);
  EXPECT_EQ((hello[136] << 8 | hello[137]), 189);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
  EXPECT_EQ(hello[43], 0x20);
  EXPECT_EQ((hello[138] << 8 | hello[139]), 0x23);
  EXPECT_EQ(std::string(hello.begin() + 142, hello.begin() + 242), data);
  auto empty = MakeClientHelloMsg(View(data), "");
  // server name extension: type 0, length 5, list length 3, type 0, name length 0
  EXPECT_EQ(Bytes(empty.begin() + 242, empty.begin() + 251),
            (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(MaxHelloData(15), 16152u);
}

TEST(ObfsTls, LargeFirstWriteFillsOneHelloThenRecords) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewTLSObfs(std::move(fake), "cdn.test");
  std::string data(40000, 'w');
  testing::RunTask(io, [&]() -> Task<void> {
    auto n = co_await conn->Write(View(data));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40000u);
  }());
  size_t inHello = MaxHelloData(8);
  const std::string& w = raw->written;
  ASSERT_EQ(w.size(), 16384u + 5 + 16384 + 5 + (40000 - inHello - 16384));
  size_t at = 16384;
  EXPECT_EQ(static_cast<uint8_t>(w[at]), 0x17);
  EXPECT_EQ((static_cast<uint8_t>(w[at + 3]) << 8 | static_cast<uint8_t>(w[at + 4])), 16384);
  at += 5 + 16384;
  EXPECT_EQ((static_cast<uint8_t>(w[at + 3]) << 8 | static_cast<uint8_t>(w[at + 4])),
            static_cast<int>(40000 - inHello - 16384));
}

std::string ServerRecord(size_t prefix, const std::string& payload) {
  std::string r(prefix, 'P');
  r.push_back(static_cast<char>(payload.size() >> 8));
  r.push_back(static_cast<char>(payload.size() & 0xff));
  return r + payload;
}

TEST(ObfsTls, RepliesLoseTheirPrefixes) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  std::string big(1000, 'r');
  std::string wire = ServerRecord(105, "first") + ServerRecord(3, "") + ServerRecord(3, big) +
                     ServerRecord(3, "end");
  for (size_t at = 0; at < wire.size(); at += 250) fake->Push(wire.substr(at, 250));
  fake->Push(ErrEOF());
  auto conn = NewTLSObfs(std::move(fake), "cdn.test");
  testing::RunTask(io, [&]() -> Task<void> {
    std::string got;
    uint8_t buffer[300];
    for (;;) {
      auto n = co_await conn->Read(buffer);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF()));
        break;
      }
      EXPECT_LE(*n, 300u);
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    EXPECT_EQ(got, "first" + big + "end");
  }());
}

// The relay moves bytes with the buffer forms: they obfuscate as the span forms do.
TEST(ObfsBoth, BufferFormsObfuscateToo) {
  for (bool http : {true, false}) {
    SCOPED_TRACE(http ? "http" : "tls");
    boost::asio::io_context io;
    auto fake = std::make_unique<FakeConn>();
    auto* raw = fake.get();
    fake->Push(http ? std::string("HTTP/1.1 101 Switching Protocols\r\n\r\nreply")
                    : ServerRecord(105, "reply"));
    fake->Push(ErrEOF());
    auto conn = http ? NewHTTPObfs(std::move(fake), "cdn.test", "80")
                     : NewTLSObfs(std::move(fake), "cdn.test");
    testing::RunTask(io, [&]() -> Task<void> {
      auto out = buf::NewSize(64);
      std::memcpy(out.FreeBytes().data(), "payload", 7);
      out.Extend(7);
      CO_ASSERT_TRUE(co_await conn->WriteBuffer(std::move(out)));
      auto in = buf::NewSize(64);
      CO_ASSERT_TRUE(co_await conn->ReadBuffer(in));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.Bytes().data()), in.Len()), "reply");
    }());
    EXPECT_EQ(raw->written.rfind(http ? "GET / HTTP/1.1\r\n" : "\x16\x03\x01", 0), 0u)
        << raw->written.substr(0, 16);
    EXPECT_NE(raw->written.find("payload"), std::string::npos);
  }
}

TEST(ObfsFuzz, ReplyReadersEndCleanly) {
  std::string tlsWire = ServerRecord(105, "abc") + ServerRecord(3, std::string(700, 'x'));
  testing::FuzzDecoder(View(tlsWire), 51, 400, {}, [](net::Conn& c) -> Task<Status> {
    auto conn = NewTLSObfs(std::make_unique<testing::BorrowedConn>(c), "s");
    uint8_t b[256];
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) co_return Fail(n.error());
    }
  });
  std::string httpWire = "HTTP/1.1 101 OK\r\nA: b\r\n\r\nbody";
  testing::FuzzDecoder(View(httpWire), 52, 400, {}, [](net::Conn& c) -> Task<Status> {
    auto conn = NewHTTPObfs(std::make_unique<testing::BorrowedConn>(c), "s", "80");
    uint8_t b[16];
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) co_return Fail(n.error());
    }
  });
}

}  // namespace
}  // namespace tessik::obfs
