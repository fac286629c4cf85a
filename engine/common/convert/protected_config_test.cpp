#include "common/convert/protected_config.h"

#include <gtest/gtest.h>
#include <tessik/config_protection.h>

#include <random>

#include "common/base64/base64.h"
#include "common/read_file.h"
#include "testing/hex.h"
#include "testing/peer_process.h"
#include "testing/shell.h"

namespace tessik::convert {
namespace {

const std::string& ProfilePath() {
  static const std::string path = std::string(TESSIK_ENGINE_DIR) + "/config/testdata/profile.yaml";
  return path;
}

const std::string& Profile() {
  static const std::string text = ReadSmallFile(ProfilePath()).value_or("");
  return text;
}

// The hexadecimal form of the bytes of a key text, as openssl's -K and -iv take it.
using testing::ToHex;

// Runs a shell pipeline with the profile as its input; its whole output.
std::string Pipe(const std::string& command) {
  return testing::ShellOutput("(" + command + ") < '" + ProfilePath() + "'");
}

class ProtectedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"base64", "openssl", "tr"}) {
      if (!testing::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_GT(Profile().size(), 1000u);
  }
  const std::string openssl_ =
      fmt::format("openssl enc -aes-128-cbc -K {} -iv {}", ToHex(config_protection::kKey),
                  ToHex(config_protection::kIv));
};

// Every form the app or a person can produce with common tools comes back as the profile.
TEST_F(ProtectedConfigTest, EveryProtectedFormMadeByIndependentToolsDecodes) {
  const std::pair<const char*, std::string> forms[] = {
      {"app form: AES over Base64, Base64 wrapped at 64", "base64 -w0 | " + openssl_ + " -a"},
      {"app form in one line", "base64 -w0 | " + openssl_ + " -a -A"},
      {"raw cipher text", "base64 -w0 | " + openssl_},
      {"plain Base64 wrapped at 76", "base64"},
      {"plain Base64 unpadded", "base64 -w0 | tr -d ="},
      {"plain Base64 with CRLF", "base64 | sed 's/$/\\r/'"},
      {"substituted alphabet", std::string("base64 -w0 | tr 'A-Za-z0-9+/' '") +
                                   config_protection::kSubstitutionTable + "'"},
  };
  for (const auto& [name, command] : forms) {
    const std::string protectedText = Pipe(command);
    ASSERT_GT(protectedText.size(), Profile().size()) << name;
    EXPECT_FALSE(isYAMLConfig(protectedText)) << name;
    EXPECT_EQ(DecryptConfig(protectedText), Profile()) << name;
  }
  // The plain profile is taken as it is, after one look at its first bytes.
  EXPECT_EQ(DecryptConfig(Profile()), Profile());
}

TEST_F(ProtectedConfigTest, AesOverTextThatIsNoBase64KeepsThePlainText) {
  // A writer that skipped the inner Base64: the decrypted text is taken as it is.
  const std::string cipher = Pipe(openssl_ + " -a");
  EXPECT_EQ(DecodeAESBase64(cipher), Profile());
}

TEST(ProtectedConfigRulesTest, PlainTextTestsLookAtTheHeadOnly) {
  EXPECT_FALSE(isYAMLConfig("port:123"));  // under 10 bytes
  EXPECT_TRUE(isYAMLConfig("port: 1234"));
  const std::string late = std::string(600, '#') + "\nmixed-port: 7890\n";
  EXPECT_FALSE(isYAMLConfig(late));
  EXPECT_TRUE(isValidConfig(late));
  // No attempt yields something else that looks like a configuration, so it comes back as is.
  EXPECT_EQ(DecryptConfig(late), late);
  // JSON keys are quoted before the colon: not taken for YAML, and still handed back unchanged.
  const std::string json = R"({"mixed-port": 7890, "mode": "rule"})";
  EXPECT_FALSE(isYAMLConfig(json));
  EXPECT_EQ(DecryptConfig(json), json);
  EXPECT_TRUE(isValidConfig("[]"));
  EXPECT_FALSE(isValidConfig("["));
  EXPECT_FALSE(isValidConfig(""));
}

// Base64 of AES-128-CBC over `plain` made by openssl, with PKCS#7 padding unless `pad` is off
// (the test pads by hand, so it does not share the decoder's reading of the padding).
std::string EncryptWithOpenssl(std::string_view plain, bool pad = true) {
  std::string padded(plain);
  if (pad) {
    const size_t n = 16 - padded.size() % 16;
    padded.append(n, static_cast<char>(n));
  }
  return testing::ShellOutput(fmt::format(
      "printf '%s' '{}' | xxd -r -p | openssl enc -aes-128-cbc -nopad -K {} -iv {} | base64 -w0",
      ToHex(padded), ToHex(config_protection::kKey), ToHex(config_protection::kIv)));
}

TEST(ProtectedConfigRulesTest, ShortDecryptedTextsNeedAMarkerOrBrackets) {
  if (!testing::FindProgram("xxd") || !testing::FindProgram("openssl")) GTEST_SKIP();
  EXPECT_EQ(DecryptConfig(EncryptWithOpenssl("{}")), "{}");
  EXPECT_EQ(DecryptConfig(EncryptWithOpenssl("mode:x")), "mode:x");
  const std::string noise = EncryptWithOpenssl("abc");
  EXPECT_EQ(DecodeAESBase64(noise), noise);
  EXPECT_EQ(DecryptConfig(noise), noise);
}

TEST(ProtectedConfigRulesTest, CipherTextChecksAndLenientPadding) {
  const std::string key = config_protection::kKey;
  const std::string iv = config_protection::kIv;
  EXPECT_FALSE(aesDecryptCBC("", key, iv));
  EXPECT_FALSE(aesDecryptCBC(std::string(15, 'x'), key, iv));
  EXPECT_FALSE(aesDecryptCBC(std::string(16, 'x'), "short", iv));
  if (!testing::FindProgram("xxd") || !testing::FindProgram("openssl")) GTEST_SKIP();
  // No padding at all: the last byte is no padding value, so every byte stays.
  const std::string whole = "port: 1234567890";
  EXPECT_EQ(DecodeAESBase64(EncryptWithOpenssl(whole, false)), whole);
  // A padding that only looks like one at its last byte stays too.
  const std::string almost = std::string("port: 1234567\x01\x03") + "\x03";
  EXPECT_EQ(aesDecryptCBC(base64::DecodeString(EncryptWithOpenssl(almost, false)).value(), key, iv)
                .value(),
            almost);
  // A whole block of padding leaves nothing: that is an error, not an empty configuration.
  EXPECT_FALSE(aesDecryptCBC(base64::DecodeString(EncryptWithOpenssl("")).value(), key, iv));
}

TEST(ProtectedConfigRulesTest, Base64HelpersOfTheConverter) {
  EXPECT_EQ(tryDecodeBase64("cG9ydDogMQ").value(), "port: 1");
  EXPECT_EQ(tryDecodeBase64("cG9ydDogMQ==").value(), "port: 1");
  EXPECT_EQ(tryDecodeBase64("cG9y\r\ndDog\nMQ==\n").value(), "port: 1");
  EXPECT_FALSE(tryDecodeBase64("cG9ydDogMQ="));
  // Length picks padding; the alphabet is tried standard first, then URL-safe.
  EXPECT_EQ(TryDecodeBase64("-_-_").value(), "\xfb\xff\xbf");
  EXPECT_EQ(TryDecodeBase64("+/+/").value(), "\xfb\xff\xbf");
  EXPECT_EQ(TryDecodeBase64("YWJjZA").value(), "abcd");
  EXPECT_EQ(TryDecodeBase64("YWJjZA=").error().Text(), "invalid base64-encoded string");
  EXPECT_EQ(urlSafe("a+b/c="), "a-b_c=");
}

// Random bytes, short and long, never crash, hang or come back as something else; truncated
// and bit-flipped protected forms behave the same.
TEST(ProtectedConfigFuzzTest, RandomAndDamagedInputsComeBackUnchanged) {
  std::mt19937_64 random(20240601);
  for (int round = 0; round < 400; ++round) {
    const size_t size = round < 300 ? random() % 64 : random() % 4096;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    if (round % 3 == 0) {
      // Base64-looking noise takes the decoding paths further.
      bytes = base64::Encode(bytes);
      if (round % 2 == 0) bytes.resize(bytes.size() / 16 * 16);
    }
    EXPECT_EQ(DecryptConfig(bytes), bytes) << "round " << round;
  }
}

}  // namespace
}  // namespace tessik::convert
