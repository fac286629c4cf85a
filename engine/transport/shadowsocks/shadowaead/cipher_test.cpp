#include "transport/shadowsocks/shadowaead/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "testing/hex.h"
#include "testing/recording_conn.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/stream.h"

namespace tessik::shadowaead {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

using testing::FromHex;
using testing::ToHex;

// Every instance seals and opens in both directions, in any order, empty input included, and
// goes on where it was after letting its context go.
TEST(ShadowaeadCipherTest, OneInstanceSealsAndOpens) {
  using Maker = Result<std::unique_ptr<Aead>> (*)(std::span<const uint8_t>);
  const std::pair<Maker, size_t> makers[] = {
      {NewAesGcm, 16}, {NewAesGcm, 32},           {NewAesCcm, 16},           {NewAesCcm, 24},
      {NewAesCcm, 32}, {NewChacha20Poly1305, 32}, {NewXChacha20Poly1305, 32}};
  for (auto [make, keySize] : makers) {
    SCOPED_TRACE(keySize);
    auto aead = make(Pattern(keySize));
    ASSERT_TRUE(aead) << aead.error().Text();
    std::vector<uint8_t> nonce((*aead)->NonceSize(), 0);
    for (size_t len : {size_t{0}, size_t{2}, size_t{100}, size_t{16383}, size_t{5}}) {
      auto plain = Pattern(len, static_cast<uint32_t>(len));
      std::vector<uint8_t> sealed(len + kTagSize), opened(len);
      ASSERT_TRUE((*aead)->Seal(sealed.data(), nonce, plain));
      ASSERT_TRUE((*aead)->Open(opened.data(), nonce, sealed)) << len;
      EXPECT_EQ(opened, plain);
      sealed[len / 2] ^= 1;
      EXPECT_TRUE(Is((*aead)->Open(opened.data(), nonce, sealed).error(),
                     shadowsocks::ErrMessageAuthentication()));
      if (len % 2 == 0) (*aead)->Park();
      nonce[0]++;
    }
  }
}

// ChaCha20-Poly1305 takes two roads by message size; both give exactly what OpenSSL's one-shot
// EVP seal gives, and each opens what the other sealed.
TEST(ShadowaeadCipherTest, ChachaSealsAsTheLibraryAtEverySize) {
  const auto key = Pattern(32, 7);
  auto aead = NewChacha20Poly1305(key);
  ASSERT_TRUE(aead);
  std::vector<uint8_t> nonce(12, 0);
  for (size_t len : {size_t{0}, size_t{2}, size_t{255}, size_t{256}, size_t{257}, size_t{4000}}) {
    SCOPED_TRACE(len);
    const auto plain = Pattern(len, static_cast<uint32_t>(len + 1));
    std::vector<uint8_t> want(len + kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()),
              1);
    if (len > 0) {
      ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &outl, plain.data(), int(len)), 1);
    }
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + len, &outl), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), want.data() + len), 1);
    EVP_CIPHER_CTX_free(ctx);

    std::vector<uint8_t> sealed(len + kTagSize), opened(len);
    ASSERT_TRUE((*aead)->Seal(sealed.data(), nonce, plain));
    EXPECT_EQ(ToHex(sealed), ToHex(want));
    ASSERT_TRUE((*aead)->Open(opened.data(), nonce, want));
    EXPECT_EQ(opened, plain);
    nonce[1]++;
  }
}

TEST(ShadowaeadCipherTest, KeySizes) {
  EXPECT_EQ(VudeCipher({}, nullptr).SaltSize(), 16u);
  EXPECT_EQ((*AESGCM(Pattern(24)))->SaltSize(), 24u);
  EXPECT_EQ((*AESCCM(Pattern(16)))->SaltSize(), 16u);
  EXPECT_EQ((*XChacha8Poly1305(Pattern(32)))->SaltSize(), 32u);
  EXPECT_EQ(Chacha20Poly1305(Pattern(16)).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(XChacha20Poly1305(Pattern(31)).error().Text(), "key size error: need 32 bytes");
  EXPECT_FALSE(AESGCM(Pattern(20)));
  EXPECT_FALSE(AESCCM(Pattern(0)));
}

// An AES-CCM chunk as written here opens in an independent implementation (Debian's Python
// cryptography), and one sealed there opens here.
TEST(ShadowaeadCipherTest, AesCcmChunkOpensInPythonCryptography) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) ||
      std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "Debian's python3-cryptography is not installed";
  }
  auto key = Pattern(16, 42);
  auto method = std::shared_ptr<const Cipher>(std::move(*AESCCM(key)));
  auto wire = std::make_unique<testing::RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), method);
  const std::string text = "a chunk sealed with AES-128-CCM";
  ASSERT_TRUE(testing::RunTask([&]() -> Task<bool> {
    co_return (co_await conn.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
        .has_value();
  }()));
  const char* script = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
key, wire = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
def aead(salt):
    sub = HKDF(algorithm=hashes.SHA1(), length=16, salt=salt, info=b"ss-subkey").derive(key)
    return AESCCM(sub, tag_length=16)
nonce = lambda i: i.to_bytes(12, "little")
a = aead(wire[:16])
n = int.from_bytes(a.decrypt(nonce(0), wire[16:34], None), "big") & 0x3FFF
print(a.decrypt(nonce(1), wire[34:34 + n + 16], None).hex())
salt = bytes(range(16))
b = aead(salt)
msg = b"sealed in python"
print((salt + b.encrypt(nonce(0), len(msg).to_bytes(2, "big"), None) + b.encrypt(nonce(1), msg, None)).hex())
)";
  std::string command =
      std::string(python) + " -c '" + script + "' " + ToHex(key) + " " +
      ToHex({reinterpret_cast<const uint8_t*>(rec->written.data()), rec->written.size()});
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) lines += buffer;
  ASSERT_EQ(::pclose(out), 0) << lines;
  auto newline = lines.find('\n');
  ASSERT_NE(newline, std::string::npos) << lines;
  EXPECT_EQ(lines.substr(0, newline),
            ToHex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));

  std::string sealed = lines.substr(newline + 1);
  while (!sealed.empty() && sealed.back() == '\n') sealed.pop_back();
  auto theirs = FromHex(sealed);
  auto fake = std::make_unique<testing::FakeConn>();
  fake->Push(std::string(theirs.begin(), theirs.end()));
  Conn peer(std::move(fake), method);
  auto got = testing::RunTask([&]() -> Task<std::string> {
    std::vector<uint8_t> read(100);
    auto n = co_await peer.Read(read);
    co_return n ? std::string(read.begin(), read.begin() + *n) : n.error().Text();
  }());
  EXPECT_EQ(got, "sealed in python");
}

}  // namespace
}  // namespace tessik::shadowaead
