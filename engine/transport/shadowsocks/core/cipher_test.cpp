#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/netbuf_fake_conn.h"
#include "testing/peer_process.h"

namespace tessik::shadowsocks::core {
namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

struct Picked {
  std::string name;
  bool aead;
  size_t keySize;
  size_t saltOrIv;
};

TEST(PickCipherTest, NamesSizesAndKinds) {
  const Picked cases[] = {
      {"aes-128-gcm", true, 16, 16},
      {"AES-192-GCM", true, 24, 24},
      {"aes-256-gcm", true, 32, 32},
      {"AEAD_AES_256_GCM", true, 32, 32},
      {"aead_aes_256_gcm", true, 32, 32},
      {"Aes-128-Ccm", true, 16, 16},
      {"aes-192-ccm", true, 24, 24},
      {"AEAD_AES_256_CCM", true, 32, 32},
      {"chacha20-ietf-poly1305", true, 32, 32},
      {"xchacha20-ietf-poly1305", true, 32, 32},
      {"XCHACHA8-IETF-POLY1305", true, 32, 32},
      {"rc4-md5", false, 16, 16},
      {"aes-128-ctr", false, 16, 16},
      {"AES-192-CTR", false, 24, 16},
      {"aes-256-ctr", false, 32, 16},
      {"aes-128-cfb", false, 16, 16},
      {"aes-192-cfb", false, 24, 16},
      {"aes-256-cfb", false, 32, 16},
      {"chacha20", false, 32, 8},
      {"chacha20-ietf", false, 32, 12},
      {"xchacha20", false, 32, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = PickCipher(c.name, {}, "password");
    ASSERT_TRUE(cipher) << cipher.error().Text();
    if (c.aead) {
      auto* aead = dynamic_cast<const AeadCipher*>(cipher->get());
      ASSERT_NE(aead, nullptr);
      EXPECT_EQ(aead->KeySize(), c.keySize);
      EXPECT_EQ(aead->SaltSize(), c.saltOrIv);
      EXPECT_EQ(aead->Key(), Kdf("password", c.keySize));
    } else {
      auto* stream = dynamic_cast<const StreamCipher*>(cipher->get());
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->Key().size(), c.keySize);
      EXPECT_EQ(stream->IVSize(), c.saltOrIv);
    }
  }
}

TEST(PickCipherTest, UnsupportedNames) {
  for (const char* name : {"none", "rc4", "2022-blake3-aes-128-gcm", "", "chacha8-ietf-poly1305",
                           "AEAD_CHACHA8_POLY1305", "aes-128-gcm-siv", "salsa20"}) {
    auto cipher = PickCipher(name, {}, "password");
    ASSERT_FALSE(cipher) << name;
    EXPECT_TRUE(Is(cipher.error(), ErrCipherNotSupported())) << name;
    EXPECT_EQ(cipher.error().Text(), "cipher not supported");
  }
}

TEST(PickCipherTest, DummyPassesConnectionsThrough) {
  for (const char* name : {"dummy", "DUMMY", "DuMmY"}) {
    auto cipher = PickCipher(name, {}, "");
    ASSERT_TRUE(cipher) << name;
    auto conn = std::make_unique<testing::FakeConn>();
    net::Conn* raw = conn.get();
    EXPECT_EQ((*cipher)->StreamConn(std::move(conn)).get(), raw);
  }
}

TEST(PickCipherTest, GivenKeys) {
  auto wrong = PickCipher("aes-256-gcm", std::vector<uint8_t>(16, 7), "password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "key size error: need 32 bytes");
  auto wrongStream = PickCipher("chacha20-ietf", std::vector<uint8_t>(31, 7), "");
  ASSERT_FALSE(wrongStream);
  EXPECT_EQ(wrongStream.error().Text(), "key size error: need 32 bytes");

  std::vector<uint8_t> key(32, 7);
  auto given = PickCipher("aes-256-gcm", key, "password is ignored");
  ASSERT_TRUE(given);
  EXPECT_EQ(dynamic_cast<const AeadCipher&>(**given).Key(), key);
  auto stream = PickCipher("xchacha20", key, "password is ignored");
  ASSERT_TRUE(stream);
  EXPECT_EQ(dynamic_cast<const StreamCipher&>(**stream).Key(), key);
}

TEST(PickCipherTest, XChacha8SealsLikeXChacha20) {
  auto x8 = PickCipher("xchacha8-ietf-poly1305", {}, "same password");
  auto x20 = PickCipher("xchacha20-ietf-poly1305", {}, "same password");
  ASSERT_TRUE(x8 && x20);
  std::vector<uint8_t> salt(32, 9);
  auto a = dynamic_cast<const AeadCipher&>(**x8).Method().Encrypter(salt);
  auto b = dynamic_cast<const AeadCipher&>(**x20).Method().Encrypter(salt);
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> nonce(24, 0);
  auto plain = Bytes("the same bytes on the wire");
  std::vector<uint8_t> sealedA(plain.size() + 16), sealedB(plain.size() + 16);
  ASSERT_TRUE((*a)->Seal(sealedA.data(), nonce, plain));
  ASSERT_TRUE((*b)->Seal(sealedB.data(), nonce, plain));
  EXPECT_EQ(sealedA, sealedB);
}

TEST(KdfTest, Blocks) {
  auto d1 = Kdf("foobar", 16);
  auto k24 = Kdf("foobar", 24);
  auto k32 = Kdf("foobar", 32);
  EXPECT_EQ(Hex(d1), "3858F62230AC3C915F300C664312C63F");  // MD5("foobar")
  EXPECT_TRUE(std::equal(d1.begin(), d1.end(), k32.begin()));
  EXPECT_TRUE(std::equal(k24.begin(), k24.end(), k32.begin()));
  EXPECT_TRUE(Kdf("foobar", 0).empty());
  EXPECT_EQ(Kdf("", 16).size(), 16u);
}

// The key derivation is OpenSSL's EVP_BytesToKey with MD5, no salt and one round: what
// `openssl enc -P -nosalt -md md5` prints as the key.
TEST(KdfTest, MatchesOpensslEnc) {
  auto openssl = testing::FindProgram("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  const std::pair<const char*, size_t> ciphers[] = {
      {"-aes-128-cbc", 16}, {"-aes-192-cbc", 24}, {"-aes-256-cbc", 32}};
  for (const char* password : {"foobar", "correct horse battery staple", "p\xc3\xa4ss"}) {
    for (auto [cipher, keyLen] : ciphers) {
      std::string command = *openssl + " enc " + cipher +
                            " -P -nosalt -md md5 -pass 'pass:" + password +
                            "' </dev/null 2>/dev/null";
      FILE* out = ::popen(command.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char line[256];
      while (std::fgets(line, sizeof line, out) != nullptr) text += line;
      ::pclose(out);
      auto at = text.find("key=");
      ASSERT_NE(at, std::string::npos) << text;
      std::string key = text.substr(at + 4, keyLen * 2);
      EXPECT_EQ(Hex(Kdf(password, keyLen)), key) << password << " " << cipher;
    }
  }
}

}  // namespace
}  // namespace tessik::shadowsocks::core
