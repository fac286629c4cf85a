#include "component/profile/cachefile/msgpack.h"

#include <gtest/gtest.h>

#include "component/profile/cachefile/records.h"
#include "testing/hex.h"

namespace tessik::cachefile::msgpack_test {
namespace {

using namespace std::string_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::ToHex;

TimePoint At(int64_t sec, int64_t nsec = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(sec) + nanoseconds(nsec)));
}

TEST(CacheFileMsgpack, TimestampUsesShortestForm) {
  struct Case {
    TimePoint time;
    std::string hex;
  };
  const Case cases[] = {
      {At(0), "d6ff00000000"},
      {At(0xffffffffLL), "d6ffffffffff"},
      // one past 32-bit seconds needs the 8-byte form
      {At(0x100000000LL), "d7ff0000000100000000"},
      // any fraction needs the 8-byte form: nanoseconds 1 << 34 | seconds 1
      {At(1, 1), "d7ff0000000400000001"},
      {At(9000000000LL, 999999999), "d7ffee6b27fe18711a00"},
      // times before 1970 take the 12-byte form (34-bit seconds reach beyond the clock's range)
      {At(-3153600000LL), "c70cff00000000ffffffff4407e200"},
      {At(-1, 500000000), "c70cff1dcd6500ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    msgpack::Writer w;
    w.Timestamp(c.time);
    EXPECT_EQ(ToHex(w.Bytes()), c.hex);
    msgpack::Reader r(w.Bytes());
    auto back = r.Timestamp();
    ASSERT_TRUE(back.has_value()) << c.hex << ": " << back.error().Text();
    EXPECT_EQ(*back, c.time) << c.hex;
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(CacheFileMsgpack, RecordsHaveTheFieldNamedMapForm) {
  EtagWithHash etag;
  std::vector<uint8_t> digest(16);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(etag.Hash.UnmarshalBinary(digest).has_value());
  etag.ETag = "\"abc\"";
  etag.Time = At(1700000000);
  const std::string bytes = EncodeEtagWithHash(etag);
  EXPECT_EQ(ToHex(bytes),
            "83"                                    // map of 3
            "a448617368"                            // "Hash"
            "c410000102030405060708090a0b0c0d0e0f"  // bin 16
            "a445546167"                            // "ETag"
            "a52261626322"                          // "\"abc\""
            "a454696d65"                            // "Time"
            "d6ff6553f100");                        // timestamp 1700000000
  auto back = DecodeEtagWithHash(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, etag);

  StorageData data{std::string("{\"a\":1}\0x", 9), At(5, 7)};
  const std::string storage = EncodeStorageData(data);
  EXPECT_EQ(ToHex(storage).substr(0, 12), "82a444617461");  // map of 2, "Data"
  auto decoded = DecodeStorageData(storage);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, data);
}

TEST(CacheFileMsgpack, DecodingToleratesOrderNilAndUnknownFields) {
  msgpack::Writer w;
  w.MapHeader(4);
  w.Str("Extra");
  // an unknown field holding a nested array and map is stepped over
  w.MapHeader(1);
  w.Str("x");
  w.Bin("yz");
  w.Str("Time");
  w.Timestamp(At(42));
  w.Str("Data");
  w.Nil();
  w.Str("Data");
  w.Bin("second wins");
  auto decoded = DecodeStorageData(w.Bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->Data, "second wins");
  EXPECT_EQ(decoded->Time, At(42));
}

TEST(CacheFileMsgpack, RejectsMalformedInputWithoutOverrun) {
  const std::string good = EncodeStorageData({"payload", At(1, 2)});
  // Every strict prefix of a valid record is an error, never a read past the end.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeStorageData(good.substr(0, n)).has_value()) << "prefix " << n;
  }
  const std::string bad[] = {
      good + "x",  // trailing bytes
      "\x81\xa4"
      "Data\xa3"
      "abc"s,                   // Data as a string, not bin
      "\x91\xc0"s,              // an array, not a map
      "\xdf\xff\xff\xff\xff"s,  // a map count beyond the input
      "\x81\xa4"
      "Time\xd7\xff\xff\xff\xff\xff\x00\x00\x00\x00"s,  // nanoseconds >= 1e9
      "\x81\xa4"
      "Time\xd6\x05\x00\x00\x00\x00"s,  // extension 5, not a timestamp
      "\x81\xa4"
      "Time\xc7\x05\xff\x00\x00\x00\x00\x00"s,  // a 5-byte timestamp
      // a 12-byte timestamp whose seconds overflow the clock's range
      "\x81\xa4"
      "Time\xc7\x0c\xff\x00\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff"s,
      "\x81\xa1x\xc1"s,                  // the never-used code 0xc1
      "\x81\xa1x\xdd\xff\xff\xff\xff"s,  // an array count beyond the input
  };
  for (const auto& input : bad) {
    EXPECT_FALSE(DecodeStorageData(input).has_value()) << ToHex(input);
  }
  // Deep nesting in an unknown field is refused rather than recursed into.
  std::string deep = "\x81\xa1x";
  deep += std::string(100, '\x91');
  deep += '\xc0';
  EXPECT_FALSE(DecodeStorageData(deep).has_value());
  // A digest must be exactly 16 bytes.
  msgpack::Writer w;
  w.MapHeader(1);
  w.Str("Hash");
  w.Bin("short");
  EXPECT_FALSE(DecodeEtagWithHash(w.Bytes()).has_value());
}

}  // namespace
}  // namespace tessik::cachefile::msgpack_test
