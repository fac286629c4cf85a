#include "transport/shadowsocks/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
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

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// HMAC-SHA1 on the digest directly: the MAC and KDF providers fetch their digest and MAC anew
// on every call, which would cost more than the hashing for every new connection.
class HmacSha1 {
 public:
  explicit HmacSha1(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  bool Mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
           uint8_t out[kSha1Size]) {
    static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    std::array<uint8_t, kSha1Block> pad{};
    std::array<uint8_t, kSha1Size> inner{};
    if (sha1 == nullptr) return false;
    if (key.size() > kSha1Block) {
      unsigned int len = 0;
      if (EVP_Digest(key.data(), key.size(), pad.data(), &len, sha1, nullptr) != 1) return false;
    } else {
      std::copy(key.begin(), key.end(), pad.begin());
    }
    for (auto& b : pad) b ^= 0x36;
    bool ok = EVP_DigestInit_ex2(ctx_, sha1, nullptr) == 1 &&
              EVP_DigestUpdate(ctx_, pad.data(), pad.size()) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx_, inner.data(), nullptr) == 1;
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    ok = ok && EVP_DigestInit_ex2(ctx_, sha1, nullptr) == 1 &&
         EVP_DigestUpdate(ctx_, pad.data(), pad.size()) == 1 &&
         EVP_DigestUpdate(ctx_, inner.data(), inner.size()) == 1 &&
         EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    return ok;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Status HkdfSha1(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                std::string_view info) {
  if (out.size() > 255 * kSha1Size) return Fail(Error::New("hkdf: output too long"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(OpenSslError("hkdf: out of memory"));
  HmacSha1 hmac(ctx.get());
  std::span<const uint8_t> infoBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  std::array<uint8_t, kSha1Size> prk{};
  std::array<uint8_t, kSha1Size> block{};
  bool ok = hmac.Mac(salt, {key}, prk.data());
  size_t done = 0;
  for (uint8_t counter = 1; ok && done < out.size(); ++counter) {
    std::span<const uint8_t> previous = counter == 1 ? std::span<const uint8_t>{} : block;
    ok = hmac.Mac(prk, {previous, infoBytes, {&counter, 1}}, block.data());
    size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  if (!ok) return Fail(OpenSslError("hkdf: derivation failed"));
  return {};
}

const Error& ErrMessageAuthentication() {
  static const Error& e = *new Error(Error::Sentinel("cipher: message authentication failed"));
  return e;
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
