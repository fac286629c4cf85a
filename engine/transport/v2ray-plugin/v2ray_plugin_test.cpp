#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::v2rayplugin {
namespace {

using testing::FakeConn;

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kNewFrame("\x00\x0c\x00\x00\x01\x00\x01\x00\x00\x01\x7f\x00\x00\x01", 14);

TEST(V2rayMux, WritesFramesAndTheEndFrame) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = NewMux(std::move(fake), MuxTarget{});
  std::string big(70000, 'b');
  testing::RunTask(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await conn->Write(View("hello")));
    EXPECT_EQ(raw->written,
              kNewFrame + std::string("\x00\x04\x00\x00\x02\x01\x00\x05", 8) + "hello");
    raw->written.clear();
    CO_ASSERT_TRUE(co_await conn->Write(View("world")));
    EXPECT_EQ(raw->written.size(), 13u);
    raw->written.clear();
    CO_ASSERT_TRUE(co_await conn->Write(View(big)));
    // Above 65535 bytes a write leaves as several frames.
    EXPECT_EQ(raw->written.size(), 8u + 65535 + 8 + (70000 - 65535));
    EXPECT_EQ(raw->written.substr(0, 8), std::string("\x00\x04\x00\x00\x02\x01\xff\xff", 8));
    raw->written.clear();
    (void)conn->Close();
    co_await testing::Until([&] { return raw->closed; });
  }());
  EXPECT_EQ(raw->written, std::string("\x00\x04\x00\x00\x03\x00", 6));
  EXPECT_TRUE(raw->closed);
}

TEST(V2rayMux, ReadsDataFramesAndSkipsTheRest) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  fake->Push(std::string("\x00\x04\x00\x00\x04\x00", 6));             // keep-alive
  fake->Push(std::string("\x00\x04\x00\x00\x04\x01\x00\x02zz", 10));  // keep-alive with data
  fake->Push(
      std::string("\x00\x06\x00\x00\x02\x01\x09\x09\x00\x03"
                  "abc",
                  13));  // long metadata
  fake->Push(std::string("\x00\x04\x00\x00\x02\x01\x00\x01", 8) + "d");
  fake->Push(std::string("\x00\x04\x00\x00\x03\x00", 6));  // the server's end
  fake->Push(std::string("\x02\x01", 2));                  // metalen 513
  auto conn = NewMux(std::move(fake), MuxTarget{});
  testing::RunTask(io, [&]() -> Task<void> {
    uint8_t b[2];
    std::string got;
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) {
        EXPECT_EQ(n.error().Text(), "invalid metalen");
        break;
      }
      got.append(reinterpret_cast<char*>(b), *n);
    }
    EXPECT_EQ(got, "abcd");
  }());
}

TEST(V2rayMuxFuzz, FrameReaderEndsCleanly) {
  std::string wire = std::string("\x00\x04\x00\x00\x04\x00", 6) +
                     std::string("\x00\x04\x00\x00\x02\x01\x01\x00", 8) + std::string(256, 'x') +
                     std::string("\x00\x04\x00\x00\x03\x00", 6);
  testing::FuzzDecoder(View(wire), 61, 400, {"invalid metalen"}, [](net::Conn& c) -> Task<Status> {
    auto conn = NewMux(std::make_unique<testing::BorrowedConn>(c), MuxTarget{});
    uint8_t b[100];
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) co_return Fail(n.error());
    }
  });
}

}  // namespace
}  // namespace tessik::v2rayplugin
