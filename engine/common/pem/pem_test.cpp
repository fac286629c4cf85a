#include "common/pem/pem.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessik::pem {
namespace {

TEST(Pem, DecodeSkipsTextAndMalformedBlocks) {
  std::vector<uint8_t> bytes = {0, 1, 2, 250, 251, 252, 253};
  std::string block = Encode("TEST BLOCK", bytes);
  std::string text =
      "leading words\n-----BEGIN BROKEN-----\n!!!\n-----END BROKEN-----\n" + block + "tail";
  auto decoded = Decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->block.type, "TEST BLOCK");
  EXPECT_EQ(decoded->block.bytes, bytes);
  EXPECT_EQ(decoded->rest, "tail");

  auto withHeaders = Decode("-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END X-----");
  ASSERT_TRUE(withHeaders);
  ASSERT_EQ(withHeaders->block.headers.size(), 1u);
  EXPECT_EQ(withHeaders->block.headers[0].second, "4,ENCRYPTED");
  EXPECT_EQ(withHeaders->block.bytes, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_TRUE(withHeaders->rest.empty());

  EXPECT_FALSE(Decode("-----BEGIN X-----\nAAEC\n-----END Y-----\n")) << "mismatched END";
  EXPECT_FALSE(Decode("-----BEGIN X-----\nAAE\n-----END X-----\n")) << "bad base64 length";
  EXPECT_FALSE(Decode("no block at all"));
}

TEST(Pem, DescriptionsNeverCarryContents) {
  std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(Describe(key), fmt::format("{} bytes, first PEM header \"PRIVATE KEY\"", key.size()));
  EXPECT_EQ(Describe("secret words"), "12 bytes, no PEM block");
  EXPECT_EQ(Describe("-----BEGIN A\"B\nsecret"), "21 bytes, first PEM header \"A?B\"");
  EXPECT_TRUE(LooksInline(key));
  EXPECT_TRUE(LooksInline("a\nb"));
  EXPECT_TRUE(LooksInline(std::string(5000, 'a')));
  EXPECT_FALSE(LooksInline("certs/server.pem"));
}

}  // namespace
}  // namespace tessik::pem
