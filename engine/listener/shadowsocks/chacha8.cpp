#include "listener/shadowsocks/chacha8.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "transport/shadowsocks/crypto.h"

namespace tessik::listener::shadowsocks {

namespace {

constexpr size_t kNonceSize = 12;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

void QuarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

class ChachaPoly final : public shadowaead::Aead {
 public:
  ChachaPoly(std::span<const uint8_t> key, int rounds, EVP_MAC* mac) : rounds_(rounds), mac_(mac) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~ChachaPoly() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t NonceSize() const override { return kNonceSize; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    if (nonce.size() != kNonceSize) return Fail("chacha8-poly1305: bad nonce length");
    const size_t n = plaintext.size();
    Xor(out, plaintext.data(), n, nonce);
    return Tag(out + n, nonce, std::span<const uint8_t>(out, n));
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (nonce.size() != kNonceSize) return Fail("chacha8-poly1305: bad nonce length");
    if (sealed.size() < shadowaead::kTagSize)
      return Fail(tessik::shadowsocks::ErrMessageAuthentication());
    const size_t n = sealed.size() - shadowaead::kTagSize;
    std::array<uint8_t, 16> tag{};
    if (auto st = Tag(tag.data(), nonce, sealed.first(n)); !st) return st;
    // The text is only decrypted once its tag is known to be right.
    if (CRYPTO_memcmp(tag.data(), sealed.data() + n, tag.size()) != 0) {
      return Fail(tessik::shadowsocks::ErrMessageAuthentication());
    }
    Xor(out, sealed.data(), n, nonce);
    return {};
  }

 private:
  std::span<const uint8_t, 12> Nonce(std::span<const uint8_t> nonce) const {
    return std::span<const uint8_t, 12>(nonce.data(), 12);
  }

  // `n` bytes of `in` XOR the key stream from block 1 into `out` (in place when equal).
  void Xor(uint8_t* out, const uint8_t* in, size_t n, std::span<const uint8_t> nonce) const {
    std::array<uint8_t, 64> block{};
    uint32_t counter = 1;
    for (size_t done = 0; done < n; done += block.size(), ++counter) {
      detail::ChachaBlock(key_, counter, Nonce(nonce), rounds_, block);
      const size_t take = std::min(block.size(), n - done);
      for (size_t i = 0; i < take; ++i) out[done + i] = in[done + i] ^ block[i];
    }
    OPENSSL_cleanse(block.data(), block.size());
  }

  // Poly1305 under the one-time key of block 0 over the ciphertext (no associated data), its
  // padding and the two lengths.
  Status Tag(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> text) const {
    std::array<uint8_t, 64> block{};
    detail::ChachaBlock(key_, 0, Nonce(nonce), rounds_, block);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, block.data(), 32, nullptr) == 1;
    OPENSSL_cleanse(block.data(), block.size());
    static constexpr std::array<uint8_t, 16> kZeros{};
    std::array<uint8_t, 16> lengths{};
    const uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    ok = ok && EVP_MAC_update(ctx, text.data(), text.size()) == 1;
    if (text.size() % 16 != 0)
      ok = ok && EVP_MAC_update(ctx, kZeros.data(), 16 - text.size() % 16) == 1;
    ok = ok && EVP_MAC_update(ctx, lengths.data(), lengths.size()) == 1;
    size_t written = 0;
    ok = ok && EVP_MAC_final(ctx, out, &written, shadowaead::kTagSize) == 1 &&
         written == shadowaead::kTagSize;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return Fail("chacha8-poly1305: poly1305 failed");
    return {};
  }

  std::array<uint8_t, 32> key_{};
  int rounds_;
  EVP_MAC* mac_;
};

EVP_MAC* Poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
  return mac;
}

}  // namespace

namespace detail {

void ChachaBlock(std::span<const uint8_t, 32> key, uint32_t counter,
                 std::span<const uint8_t, 12> nonce, int rounds, std::span<uint8_t, 64> out) {
  std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = Load32(key.data() + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = Load32(nonce.data() + 4 * i);
  std::array<uint32_t, 16> x = state;
  for (int i = 0; i < rounds; i += 2) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) Store32(out.data() + 4 * i, x[i] + state[i]);
}

Result<std::unique_ptr<shadowaead::Aead>> NewChachaPoly1305(std::span<const uint8_t> key,
                                                            int rounds) {
  if (key.size() != 32) return Fail(shadowaead::KeySizeError(32));
  EVP_MAC* mac = Poly1305();
  if (mac == nullptr) return Fail("chacha8-poly1305: OpenSSL has no Poly1305");
  return std::unique_ptr<shadowaead::Aead>(new ChachaPoly(key, rounds, mac));
}

}  // namespace detail

Result<std::unique_ptr<shadowaead::Aead>> NewChacha8Poly1305(std::span<const uint8_t> key) {
  return detail::NewChachaPoly1305(key, 8);
}

}  // namespace tessik::listener::shadowsocks
