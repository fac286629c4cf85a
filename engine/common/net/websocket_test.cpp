#include "common/net/websocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessik::net {
namespace {

std::vector<uint8_t> Bytewise(uint32_t key, std::vector<uint8_t> payload) {
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
  }
  return payload;
}

TEST(WebSocketAcceptTest, KnownValues) {
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      // The worked example of RFC 6455, section 1.3.
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // Only the first 24 characters count.
      {"dGhlIHNhbXBsZSBub25jZQ==trailing", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.want) << c.key;
}

TEST(WebSocketAcceptTest, AnyKeyGivesTwentyEightCharacters) {
  for (const std::string& key :
       {std::string(), std::string("a"), std::string("short key"), std::string(100, 'x')}) {
    auto accept = GetWebSocketSecAccept(key);
    EXPECT_EQ(accept.size(), 28u) << key;
    EXPECT_EQ(accept.back(), '=') << key;
  }
  // A short key is padded with zero bytes, not with anything the caller could see.
  EXPECT_EQ(GetWebSocketSecAccept("abc"), GetWebSocketSecAccept(std::string("abc\0\0", 5)));
}

TEST(MaskWebSocketTest, FrameOfRfc6455) {
  // RFC 6455 section 5.7: a masked "Hello" with masking-key octets 37 fa 21 3d.
  std::vector<uint8_t> payload = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
  MaskWebSocket(0x3d21fa37u, payload);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "Hello");
}

TEST(MaskWebSocketTest, EqualsBytewiseForEverySizeAndAlignment) {
  std::mt19937 rng(1);
  const uint32_t key = 0x9a3c5e71u;
  std::vector<uint8_t> storage(300 + 16);
  for (size_t offset : {0, 1, 2, 3, 5, 7, 8}) {
    for (size_t size = 0; size <= 300; ++size) {
      for (auto& b : storage) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> original(storage.begin() + offset, storage.begin() + offset + size);
      std::span<uint8_t> payload(storage.data() + offset, size);
      MaskWebSocket(key, payload);
      ASSERT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), Bytewise(key, original))
          << "size " << size << " offset " << offset;
      MaskWebSocket(key, payload);
      ASSERT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), original)
          << "unmask, size " << size << " offset " << offset;
      // The copying form, into a destination of another alignment, guarded on both sides.
      std::vector<uint8_t> out(size + 2 * 9, 0xEE);
      MaskWebSocketCopy(key, payload, out.data() + 9 + offset % 4);
      ASSERT_EQ(
          std::vector<uint8_t>(out.begin() + 9 + offset % 4, out.begin() + 9 + offset % 4 + size),
          Bytewise(key, original))
          << "copy, size " << size << " offset " << offset;
      EXPECT_EQ(out[8 + offset % 4], 0xEE);
      EXPECT_EQ(out[9 + offset % 4 + size], 0xEE);
    }
  }
}

TEST(MaskWebSocketTest, EmptyAndTailBytes) {
  std::vector<uint8_t> empty;
  MaskWebSocket(0xffffffffu, empty);
  EXPECT_TRUE(empty.empty());

  std::vector<uint8_t> five(5, 0);
  MaskWebSocket(0x44332211u, five);
  EXPECT_EQ(five, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x11}));
}

}  // namespace
}  // namespace tessik::net
