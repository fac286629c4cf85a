#include "common/base64/base64.h"

#include <gtest/gtest.h>

namespace tessik::base64 {
namespace {

TEST(Base64Test, Rfc4648VectorsInEveryForm) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, padded] : vectors) {
    EXPECT_EQ(Encode(plain), padded);
    EXPECT_EQ(DecodeString(padded).value(), plain);
    std::string raw(padded.substr(0, padded.find('=')));
    EXPECT_EQ(Encode(plain, RawStdEncoding), raw);
    EXPECT_EQ(DecodeString(raw, RawStdEncoding).value(), plain);
  }
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Encode(bytes), "+//+");
  EXPECT_EQ(Encode(bytes, URLEncoding), "-__-");
  EXPECT_EQ(DecodeString("-__-", RawURLEncoding).value(), bytes);
  EXPECT_FALSE(DecodeString("-__-"));
}

TEST(Base64Test, FaultsNameTheirOffsetAndLineBreaksAreSkipped) {
  EXPECT_EQ(DecodeString("Zm9v\r\nYmFy\n").value(), "foobar");
  EXPECT_EQ(DecodeString("Zm\n9vYg=\r\n=").value(), "foob");
  const std::pair<std::string_view, std::string_view> faults[] = {
      {"Zm9vYg", "illegal base64 data at input byte 4"},    // padding missing
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // bytes after the padding
      {"Zg=", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, error] : faults) {
    auto decoded = DecodeString(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().Text(), error) << text;
  }
  EXPECT_EQ(DecodeString("Zg==", RawStdEncoding).error().Text(),
            "illegal base64 data at input byte 2");
  EXPECT_EQ(DecodeString("Z", RawStdEncoding).error().Text(),
            "illegal base64 data at input byte 0");
}

TEST(Base64Test, PrefixKeepsTheQuantaBeforeTheFault) {
  Decoded decoded = DecodePrefix("Zm9vYmFy!Zm9v", RawURLEncoding);
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.errorOffset, 8u);
  EXPECT_EQ(decoded.bytes, "foobar");
  decoded = DecodePrefix("Zm9vYmE+", RawURLEncoding);  // "+" is not URL-safe
  EXPECT_EQ(decoded.bytes, "foo");
  // Bytes after the padding: the padded quantum still counts.
  decoded = DecodePrefix("Zg==Zg==");
  EXPECT_EQ(decoded.bytes, "f");
  EXPECT_EQ(Decode("AAEC").value(), (std::vector<uint8_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tessik::base64
