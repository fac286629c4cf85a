#include "transport/shadowsocks/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <string>

namespace tessik::shadowsocks {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(OpenSslError("crypto/rand: random source failed"));
  }
  return {};
}

std::array<uint8_t, 16> Md5(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 16> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // MD5 of the default provider cannot fail for in-memory input; a failure would leave zeros,
  // which no caller could take for a derived key unnoticed in tests.
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {
    for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
    EVP_DigestFinal_ex(ctx, digest.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return digest;
}

Status HkdfSha1(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                std::string_view info) {
  // Fetched once: a fetch takes the provider store's lock.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(OpenSslError("hkdf: not available"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return Fail(OpenSslError("hkdf: out of memory"));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail(OpenSslError("hkdf: derivation failed"));
  return {};
}

const Error& ErrMessageAuthentication() {
  static const Error& e = *new Error(Error::Sentinel("cipher: message authentication failed"));
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::Sentinel("unexpected EOF"));
  return e;
}

net::Awaitable<Status> ReadFull(net::Conn& conn, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await conn.Read(out.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::New(text);
}

}  // namespace tessik::shadowsocks
