#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::trojan {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeConn;

std::string Str(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

std::string Record(const std::string& addr, size_t length, const std::string& payload) {
  std::string r = addr;
  r.push_back(static_cast<char>(length >> 8));
  r.push_back(static_cast<char>(length & 0xff));
  r += "\r\n" + payload;
  return r;
}

const std::string kFrom = std::string("\x01\x01\x02\x03\x04\x00\x35", 7);

TEST(TrojanKey, IsHexOfSha224) {
  auto empty = Key("");
  EXPECT_EQ(Str(empty), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  auto spaced = Key(" pw ");
  EXPECT_NE(Str(spaced), Str(Key("pw")));
  for (uint8_t c : spaced) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
}

TEST(TrojanHeader, LayoutAndSize) {
  boost::asio::io_context io;
  FakeConn conn;
  auto key = Key("pw");
  testing::RunTask(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await WriteHeader(conn, key, CommandTCP, socks5::ParseAddr("1.2.3.4:80")));
    EXPECT_TRUE(co_await WriteHeader(conn, key, CommandUDP, socks5::ParseAddr("a.test:53")));
  }());
  ASSERT_EQ(conn.written.size(), 68u + 56 + 2 + 1 + 4 + 6 + 2);
  EXPECT_EQ(conn.written.substr(0, 56), Str(key));
  EXPECT_EQ(conn.written.substr(56, 3), "\r\n\x01");
  EXPECT_EQ(conn.written.substr(66, 2), "\r\n");
  EXPECT_EQ(conn.written.substr(68 + 56, 3), "\r\n\x03");
}

TEST(TrojanPacket, WritesSplitAt8192) {
  boost::asio::io_context io;
  FakeConn conn;
  auto addr = socks5::ParseAddr("1.2.3.4:53");
  std::string big(8193, 'z');
  testing::RunTask(io, [&]() -> Task<void> {
    auto empty = co_await WritePacket(conn, addr, {});
    EXPECT_TRUE(empty.status);
    EXPECT_EQ(empty.n, 0u);
    auto split = co_await WritePacket(
        conn, addr, std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    EXPECT_TRUE(split.status);
    EXPECT_EQ(split.n, 8193u);
    auto none = co_await WritePacket(conn, socks5::Addr(), {});
    EXPECT_FALSE(none.status);
  }());
  EXPECT_EQ(conn.written, Record(kFrom, 0, "") + Record(kFrom, 8192, big.substr(0, 8192)) +
                              Record(kFrom, 1, "z"));
}

TEST(TrojanPacket, ReadFromDeliversLongRecordsInParts) {
  boost::asio::io_context io;
  auto conn = std::make_unique<FakeConn>();
  std::string payload(1000, 'p');
  std::string stream = Record(kFrom, 1000, payload) + Record(kFrom, 2, "hi");
  // Arrives in small pieces, so the rest of a record may take several reads.
  for (size_t at = 0; at < stream.size(); at += 333) conn->Push(stream.substr(at, 333));
  PacketConn pc(std::move(conn));
  testing::RunTask(io, [&]() -> Task<void> {
    std::vector<uint8_t> buffer(600);
    size_t got = 0;
    while (got < 1000) {
      auto r = co_await pc.ReadFrom(buffer);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->from.String(), "1.2.3.4:53");
      got += r->n;
    }
    EXPECT_EQ(got, 1000u);
    auto next = co_await pc.ReadFrom(buffer);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->n, 2u);
    std::vector<uint8_t> tiny(100);
    auto small = co_await pc.ReadFrom(tiny);
    CO_ASSERT_FALSE(small);
    EXPECT_EQ(small.error().Text(), "read addr error");
  }());
}

TEST(TrojanPacket, ReadersLimits) {
  struct Case {
    std::string record;
    std::string readFrom;  // error text, or "" for success
    std::string waitRead;
  };
  const std::string name = std::string(
      "\x03\x06"
      "a.test\x00\x35",
      10);
  const Case cases[] = {
      {Record(kFrom, 8193, std::string(8193, 'x')), "packet invalid", ""},
      {Record(kFrom, 20000, std::string(20000, 'x')), "packet invalid", "packet invalid"},
      {Record(name, 1, "x"), "parse addr error", "parse addr error"},
      {std::string("\x05\x01", 2), "read addr error", "SOCKS error: 8"},
      {kFrom + std::string("\x00", 1), "read length error", "unexpected EOF"},
      {kFrom + std::string("\x00\x05\r", 3), "read crlf error", "unexpected EOF"},
      {Record(kFrom, 5, "ab"), "read packet error", "unexpected EOF"},
      {Record(kFrom, 3, "abc"), "", ""},
  };
  for (const auto& c : cases) {
    for (bool wait : {false, true}) {
      boost::asio::io_context io;
      auto conn = std::make_unique<FakeConn>();
      conn->Push(c.record);
      conn->Push(ErrEOF());
      PacketConn pc(std::move(conn));
      std::string want = wait ? c.waitRead : c.readFrom;
      testing::RunTask(io, [&]() -> Task<void> {
        std::optional<Error> err;
        if (wait) {
          auto r = co_await pc.WaitReadFrom();
          if (!r) err = r.error();
        } else {
          std::vector<uint8_t> buffer(65536);
          auto r = co_await pc.ReadFrom(buffer);
          if (!r) err = r.error();
        }
        if (want.empty()) {
          EXPECT_FALSE(err) << err->Text();
        } else {
          CO_ASSERT_TRUE(err);
          EXPECT_EQ(err->Text(), want) << (wait ? "wait " : "read ") << want;
        }
      }());
    }
  }
}

TEST(TrojanPacket, WaitReadFromEmptyRecordHasNoBuffer) {
  boost::asio::io_context io;
  auto conn = std::make_unique<FakeConn>();
  conn->Push(Record(kFrom, 0, ""));
  PacketConn pc(std::move(conn));
  auto r = testing::RunTask(io, pc.WaitReadFrom());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data.HasStorage());
  EXPECT_EQ(r->from.String(), "1.2.3.4:53");
}

TEST(TrojanFuzz, RecordReadersEndCleanly) {
  const std::set<std::string> texts = {"read addr error", "parse addr error", "read length error",
                                       "packet invalid",  "read crlf error",  "read packet error",
                                       "SOCKS error: 8"};
  std::string two = Record(kFrom, 300, std::string(300, 'a')) + Record(kFrom, 3, "abc");
  Bytes valid(two.begin(), two.end());
  testing::FuzzDecoder(valid, 31, 400, texts, [](net::Conn& c) -> Task<Status> {
    std::vector<uint8_t> buffer(512);
    for (;;) {
      auto r = co_await ReadPacket(c, buffer);
      if (!r) co_return Fail(r.error());
    }
  });
  testing::FuzzDecoder(valid, 32, 400, texts, [](net::Conn& c) -> Task<Status> {
    PacketConn pc(std::make_unique<testing::BorrowedConn>(c));
    for (;;) {
      auto r = co_await pc.WaitReadFrom();
      if (!r) co_return Fail(r.error());
    }
  });
}

}  // namespace
}  // namespace tessik::trojan
