#include "transport/shadowsocks/shadowaead/gcm_siv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

// Named rather than anonymous: the cipher files share unity batches and their names.
namespace gcm_siv_impl {

// A field element of POLYVAL: the coefficient of x^i is bit i, bytes read little-endian.
struct Element {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

Element Load(const uint8_t* p) {
  Element e;
  for (int i = 7; i >= 0; --i) e.lo = e.lo << 8 | p[i];
  for (int i = 15; i >= 8; --i) e.hi = e.hi << 8 | p[i];
  return e;
}

void Store(const Element& e, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(e.lo >> (8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(e.hi >> (8 * i));
}

// x^127 + x^126 + x^121 + 1: x^128 reduced modulo the field polynomial.
constexpr uint64_t kReduceHi = 0xC200000000000000ull;

// a * b modulo x^128 + x^127 + x^126 + x^121 + 1.
Element Multiply(const Element& a, const Element& b) {
  Element c;
  for (int i = 127; i >= 0; --i) {
    const bool carry = (c.hi >> 63) != 0;
    c.hi = c.hi << 1 | c.lo >> 63;
    c.lo <<= 1;
    if (carry) {
      c.hi ^= kReduceHi;
      c.lo ^= 1;
    }
    const uint64_t word = i >= 64 ? b.hi : b.lo;
    if ((word >> (i % 64)) & 1) {
      c.lo ^= a.lo;
      c.hi ^= a.hi;
    }
  }
  return c;
}

// a * x^-1: the field polynomial is added when a has a constant term, then all shifts down.
Element DivideByX(Element a) {
  const bool odd = (a.lo & 1) != 0;
  if (odd) {
    a.lo ^= 1;
    a.hi ^= kReduceHi;
  }
  a.lo = a.lo >> 1 | a.hi << 63;
  a.hi >>= 1;
  if (odd) a.hi |= 1ull << 63;
  return a;
}

struct SivCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using SivCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, SivCtxFree>;

const EVP_CIPHER* Ecb(size_t keySize) {
  static const EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return keySize == 16 ? c128 : c256;
}

// AES-ECB under one key over whole blocks.
class Blocks {
 public:
  bool Init(std::span<const uint8_t> key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    return ctx_ &&
           EVP_EncryptInit_ex(ctx_.get(), Ecb(key.size()), nullptr, key.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
  }
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    int len = 0;
    return EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(len) == n;
  }

 private:
  SivCtxPtr ctx_;
};

class AesGcmSiv final : public Aead {
 public:
  explicit AesGcmSiv(std::span<const uint8_t> key) : keySize_(key.size()) {
    std::memcpy(key_.data(), key.data(), key.size());
  }
  ~AesGcmSiv() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t NonceSize() const override { return 12; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    Keys keys;
    if (!Derive(nonce, keys)) return Broken();
    std::array<uint8_t, 16> tag{};
    if (!Tag(keys, nonce, plaintext, tag)) return Broken();
    if (!Ctr(keys, tag, plaintext.data(), out, plaintext.size())) return Broken();
    std::memcpy(out + plaintext.size(), tag.data(), 16);
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t len = sealed.size() - kTagSize;
    Keys keys;
    if (!Derive(nonce, keys)) return Broken();
    std::array<uint8_t, 16> tag{};
    std::memcpy(tag.data(), sealed.data() + len, 16);
    if (!Ctr(keys, tag, sealed.data(), out, len)) return Broken();
    std::array<uint8_t, 16> expected{};
    if (!Tag(keys, nonce, {out, len}, expected)) return Broken();
    if (CRYPTO_memcmp(expected.data(), tag.data(), 16) != 0) {
      OPENSSL_cleanse(out, len);
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    return {};
  }

 private:
  struct Keys {
    std::array<uint8_t, 16> auth{};
    Blocks enc;
  };

  // The per-nonce keys: the first halves of AES_K(le32(i) || nonce).
  bool Derive(std::span<const uint8_t> nonce, Keys& keys) const {
    Blocks master;
    if (!master.Init(std::span(key_).first(keySize_))) return false;
    const size_t count = keySize_ == 16 ? 4 : 6;
    std::array<uint8_t, 96> in{};
    std::array<uint8_t, 96> blocks{};
    for (size_t i = 0; i < count; ++i) {
      in[16 * i] = static_cast<uint8_t>(i);
      std::memcpy(in.data() + 16 * i + 4, nonce.data(), 12);
    }
    if (!master.Encrypt(in.data(), blocks.data(), 16 * count)) return false;
    std::array<uint8_t, 32> enc{};
    std::memcpy(keys.auth.data(), blocks.data(), 8);
    std::memcpy(keys.auth.data() + 8, blocks.data() + 16, 8);
    for (size_t i = 2; i < count; ++i)
      std::memcpy(enc.data() + 8 * (i - 2), blocks.data() + 16 * i, 8);
    const bool ok = keys.enc.Init(std::span(enc).first(keySize_));
    OPENSSL_cleanse(enc.data(), enc.size());
    OPENSSL_cleanse(blocks.data(), blocks.size());
    return ok;
  }

  bool Tag(Keys& keys, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
           std::array<uint8_t, 16>& tag) const {
    const Element h = Load(keys.auth.data());
    Element hx = h;
    for (int i = 0; i < 128; ++i) hx = DivideByX(hx);  // dot(a, b) = a * b * x^-128
    Element s;
    auto absorb = [&](const uint8_t* block) {
      Element x = Load(block);
      s.lo ^= x.lo;
      s.hi ^= x.hi;
      s = Multiply(s, hx);
    };
    const size_t whole = plaintext.size() / 16;
    for (size_t i = 0; i < whole; ++i) absorb(plaintext.data() + 16 * i);
    if (plaintext.size() % 16 != 0) {
      std::array<uint8_t, 16> last{};
      std::memcpy(last.data(), plaintext.data() + 16 * whole, plaintext.size() % 16);
      absorb(last.data());
    }
    std::array<uint8_t, 16> lengths{};
    const uint64_t bits = uint64_t{plaintext.size()} * 8;
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    absorb(lengths.data());
    std::array<uint8_t, 16> sb{};
    Store(s, sb.data());
    for (size_t i = 0; i < 12; ++i) sb[i] ^= nonce[i];
    sb[15] &= 0x7f;
    return keys.enc.Encrypt(sb.data(), tag.data(), 16);
  }

  // Counter mode from the tag with its top bit set, the first 32 bits counting up
  // little-endian.
  static bool Ctr(Keys& keys, const std::array<uint8_t, 16>& tag, const uint8_t* in, uint8_t* out,
                  size_t n) {
    std::array<uint8_t, 16> counter = tag;
    counter[15] |= 0x80;
    uint32_t c = uint32_t{counter[0]} | uint32_t{counter[1]} << 8 | uint32_t{counter[2]} << 16 |
                 uint32_t{counter[3]} << 24;
    constexpr size_t kBatch = 64;
    std::array<uint8_t, 16 * kBatch> blocks{};
    std::array<uint8_t, 16 * kBatch> stream{};
    size_t done = 0;
    while (done < n) {
      const size_t count = std::min(kBatch, (n - done + 15) / 16);
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(blocks.data() + 16 * i, counter.data(), 16);
        for (int b = 0; b < 4; ++b) blocks[16 * i + b] = static_cast<uint8_t>(c >> (8 * b));
        ++c;
      }
      if (!keys.enc.Encrypt(blocks.data(), stream.data(), 16 * count)) return false;
      const size_t take = std::min(n - done, 16 * count);
      for (size_t i = 0; i < take; ++i) out[done + i] = in[done + i] ^ stream[i];
      done += take;
    }
    return true;
  }

  static std::unexpected<Error> Broken() {
    return Fail(shadowsocks::OpenSslError("aes-gcm-siv failed"));
  }

  std::array<uint8_t, 32> key_{};
  size_t keySize_;
};

}  // namespace gcm_siv_impl

std::array<uint8_t, 16> Polyval(std::span<const uint8_t, 16> h, std::span<const uint8_t> blocks) {
  using namespace gcm_siv_impl;
  Element hx = Load(h.data());
  for (int i = 0; i < 128; ++i) hx = DivideByX(hx);
  Element s;
  for (size_t i = 0; i + 16 <= blocks.size(); i += 16) {
    Element x = Load(blocks.data() + i);
    s.lo ^= x.lo;
    s.hi ^= x.hi;
    s = Multiply(s, hx);
  }
  std::array<uint8_t, 16> out{};
  Store(s, out.data());
  return out;
}

Result<std::unique_ptr<Aead>> NewAesGcmSiv(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) {
    return Fail(Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  return std::unique_ptr<Aead>(new gcm_siv_impl::AesGcmSiv(key));
}

}  // namespace tessik::shadowaead
