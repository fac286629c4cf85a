#include "transport/shadowsocks/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>

#include "testing/hex.h"

namespace tessik::shadowsocks {
namespace {

using testing::FromHex;

// OpenSSL's own HKDF, to hold ours against.
std::vector<uint8_t> ReferenceHkdf(size_t n, std::span<const uint8_t> key,
                                   std::span<const uint8_t> salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(ShadowsocksCryptoTest, HkdfSha1) {
  // RFC 5869, test case 4.
  auto ikm = FromHex("0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = FromHex("000102030405060708090a0b0c");
  auto info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<uint8_t> okm(42);
  ASSERT_TRUE(HkdfSha1(okm, ikm, salt,
                       std::string_view(reinterpret_cast<char*>(info.data()), info.size())));
  EXPECT_EQ(okm, FromHex("085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e42"
                         "2478d305f3f896"));

  std::mt19937 rng(5869);
  for (size_t keySize : {size_t{16}, size_t{24}, size_t{32}, size_t{100}}) {
    std::vector<uint8_t> key(keySize), saltBytes(keySize);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : saltBytes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(keySize);
    ASSERT_TRUE(HkdfSha1(out, key, saltBytes, "ss-subkey"));
    EXPECT_EQ(out, ReferenceHkdf(keySize, key, saltBytes, "ss-subkey")) << keySize;
  }
}

}  // namespace
}  // namespace tessik::shadowsocks
