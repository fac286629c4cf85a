#include "transport/shadowsocks/shadowaead/ascon.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

// Named rather than anonymous: the cipher files share unity batches and their names.
namespace ascon_impl {

inline uint64_t Ror(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

inline uint64_t LoadBE(const uint8_t* p, size_t n = 8) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? p[i] : 0);
  return v;
}

inline void StoreBE(uint8_t* p, uint64_t v, size_t n = 8) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

struct AsconState {
  uint64_t x[5];

  // The last `rounds` of the twelve rounds.
  void Permute(int rounds) {
    for (int r = 12 - rounds; r < 12; ++r) {
      x[2] ^= static_cast<uint64_t>(0xf0 - r * 0x10 + r);
      x[0] ^= x[4];
      x[4] ^= x[3];
      x[2] ^= x[1];
      uint64_t t[5];
      for (int i = 0; i < 5; ++i) t[i] = ~x[i] & x[(i + 1) % 5];
      for (int i = 0; i < 5; ++i) x[i] ^= t[(i + 1) % 5];
      x[1] ^= x[0];
      x[0] ^= x[4];
      x[3] ^= x[2];
      x[2] = ~x[2];
      x[0] ^= Ror(x[0], 19) ^ Ror(x[0], 28);
      x[1] ^= Ror(x[1], 61) ^ Ror(x[1], 39);
      x[2] ^= Ror(x[2], 1) ^ Ror(x[2], 6);
      x[3] ^= Ror(x[3], 10) ^ Ror(x[3], 17);
      x[4] ^= Ror(x[4], 7) ^ Ror(x[4], 41);
    }
  }
};

// `Rate` bytes per block (8 for Ascon-128, 16 for Ascon-128a), `B` rounds between blocks.
template <size_t Rate, int B, uint64_t IV>
class Ascon final : public Aead {
 public:
  explicit Ascon(std::span<const uint8_t> key)
      : k0_(LoadBE(key.data())), k1_(LoadBE(key.data() + 8)) {}
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof(k0_));
    OPENSSL_cleanse(&k1_, sizeof(k1_));
  }
  size_t NonceSize() const override { return 16; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    AsconState s = Start(nonce.data());
    const size_t n = plaintext.size();
    const uint8_t* in = plaintext.data();
    size_t at = 0;
    for (; at + Rate <= n; at += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        s.x[w] ^= LoadBE(in + at + 8 * w);
        StoreBE(out + at + 8 * w, s.x[w]);
      }
      s.Permute(B);
    }
    // The last block, possibly empty, padded with 0x80.
    const size_t last = n - at;
    uint8_t block[Rate] = {};
    if (last > 0) std::memcpy(block, in + at, last);
    block[last] = 0x80;
    for (size_t w = 0; w < Rate / 8; ++w) s.x[w] ^= LoadBE(block + 8 * w);
    uint8_t sealed[Rate];
    for (size_t w = 0; w < Rate / 8; ++w) StoreBE(sealed + 8 * w, s.x[w]);
    if (last > 0) std::memcpy(out + at, sealed, last);
    Finish(s, out + n);
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t n = sealed.size() - kTagSize;
    const uint8_t* in = sealed.data();
    uint8_t expected[kTagSize];
    std::memcpy(expected, in + n, kTagSize);
    AsconState s = Start(nonce.data());
    size_t at = 0;
    for (; at + Rate <= n; at += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        const uint64_t c = LoadBE(in + at + 8 * w);
        StoreBE(out + at + 8 * w, s.x[w] ^ c);
        s.x[w] = c;
      }
      s.Permute(B);
    }
    const size_t last = n - at;
    uint8_t state[Rate];
    for (size_t w = 0; w < Rate / 8; ++w) StoreBE(state + 8 * w, s.x[w]);
    uint8_t plain[Rate] = {};
    for (size_t i = 0; i < last; ++i) plain[i] = state[i] ^ in[at + i];
    plain[last] = 0x80;
    for (size_t w = 0; w < Rate / 8; ++w) s.x[w] ^= LoadBE(plain + 8 * w);
    if (last > 0) std::memcpy(out + at, plain, last);
    uint8_t tag[kTagSize];
    Finish(s, tag);
    if (CRYPTO_memcmp(tag, expected, kTagSize) != 0) {
      OPENSSL_cleanse(out, n);
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    return {};
  }

 private:
  AsconState Start(const uint8_t* nonce) const {
    AsconState s{{IV, k0_, k1_, LoadBE(nonce), LoadBE(nonce + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // No associated data: only the domain separation.
    s.x[4] ^= 1;
    return s;
  }
  void Finish(AsconState& s, uint8_t* tag) const {
    s.x[Rate / 8] ^= k0_;
    s.x[Rate / 8 + 1] ^= k1_;
    s.Permute(12);
    StoreBE(tag, s.x[3] ^ k0_);
    StoreBE(tag + 8, s.x[4] ^ k1_);
  }

  uint64_t k0_;
  uint64_t k1_;
};

template <typename Method>
Result<std::unique_ptr<Aead>> New(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(KeySizeError(16));
  return std::unique_ptr<Aead>(new Method(key));
}

}  // namespace ascon_impl

Result<std::unique_ptr<Aead>> NewAscon128(std::span<const uint8_t> key) {
  return ascon_impl::New<ascon_impl::Ascon<8, 6, 0x80400c0600000000ull>>(key);
}

Result<std::unique_ptr<Aead>> NewAscon128a(std::span<const uint8_t> key) {
  return ascon_impl::New<ascon_impl::Ascon<16, 8, 0x80800c0800000000ull>>(key);
}

}  // namespace tessik::shadowaead
