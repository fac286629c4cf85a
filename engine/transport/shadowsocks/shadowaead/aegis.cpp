#include "transport/shadowsocks/shadowaead/aegis.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

// Named rather than anonymous: the cipher files share unity batches and their names.
namespace aegis_impl {

#define TESSIK_AES_TARGET __attribute__((target("aes,sse4.1")))

alignas(16) constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
alignas(16) constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

TESSIK_AES_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TESSIK_AES_TARGET inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
TESSIK_AES_TARGET inline __m128i Round(__m128i in, __m128i key) {
  return _mm_aesenc_si128(in, key);
}
TESSIK_AES_TARGET inline __m128i Lengths(size_t adBytes, size_t msgBytes) {
  return _mm_set_epi64x(static_cast<long long>(msgBytes * 8), static_cast<long long>(adBytes * 8));
}

bool HaveAes() {
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return have;
}

// The two members share their outer steps: whole blocks, a zero-padded last block, the tag.
// `State` gives Init, the block size, Keystream (the mask of the next block) and Absorb (the
// update with a plaintext block).
template <typename State>
class Aegis final : public Aead {
 public:
  explicit Aegis(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), State::kKeySize); }
  ~Aegis() override { OPENSSL_cleanse(key_, sizeof(key_)); }
  size_t NonceSize() const override { return State::kKeySize; }

  TESSIK_AES_TARGET Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> plaintext) override {
    State s;
    s.Init(key_, nonce.data());
    const size_t n = plaintext.size();
    const uint8_t* in = plaintext.data();
    alignas(16) uint8_t block[State::kBlock];
    alignas(16) uint8_t mask[State::kBlock];
    size_t at = 0;
    for (; at + State::kBlock <= n; at += State::kBlock) {
      std::memcpy(block, in + at, State::kBlock);
      s.Keystream(mask);
      s.Absorb(block);
      for (size_t i = 0; i < State::kBlock; ++i) out[at + i] = block[i] ^ mask[i];
    }
    if (at < n) {
      std::memset(block, 0, sizeof(block));
      std::memcpy(block, in + at, n - at);
      s.Keystream(mask);
      s.Absorb(block);
      for (size_t i = 0; i < n - at; ++i) out[at + i] = block[i] ^ mask[i];
    }
    s.Tag(out + n, n);
    return {};
  }

  TESSIK_AES_TARGET Status Open(uint8_t* out, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t n = sealed.size() - kTagSize;
    const uint8_t* in = sealed.data();
    uint8_t expected[kTagSize];
    std::memcpy(expected, in + n, kTagSize);
    State s;
    s.Init(key_, nonce.data());
    alignas(16) uint8_t block[State::kBlock];
    alignas(16) uint8_t mask[State::kBlock];
    size_t at = 0;
    for (; at + State::kBlock <= n; at += State::kBlock) {
      s.Keystream(mask);
      for (size_t i = 0; i < State::kBlock; ++i) block[i] = in[at + i] ^ mask[i];
      s.Absorb(block);
      std::memcpy(out + at, block, State::kBlock);
    }
    if (at < n) {
      s.Keystream(mask);
      std::memset(block, 0, sizeof(block));
      for (size_t i = 0; i < n - at; ++i) block[i] = in[at + i] ^ mask[i];
      s.Absorb(block);
      std::memcpy(out + at, block, n - at);
    }
    uint8_t tag[kTagSize];
    s.Tag(tag, n);
    if (CRYPTO_memcmp(tag, expected, kTagSize) != 0) {
      OPENSSL_cleanse(out, n);
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    return {};
  }

 private:
  uint8_t key_[State::kKeySize];
};

struct State128L {
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlock = 32;
  __m128i s[8];

  TESSIK_AES_TARGET void Update(__m128i m0, __m128i m1) {
    const __m128i t = s[7];
    s[7] = Round(s[6], s[7]);
    s[6] = Round(s[5], s[6]);
    s[5] = Round(s[4], s[5]);
    s[4] = Round(s[3], _mm_xor_si128(s[4], m1));
    s[3] = Round(s[2], s[3]);
    s[2] = Round(s[1], s[2]);
    s[1] = Round(s[0], s[1]);
    s[0] = Round(t, _mm_xor_si128(s[0], m0));
  }
  TESSIK_AES_TARGET void Init(const uint8_t* key, const uint8_t* nonce) {
    const __m128i k = Load(key), n = Load(nonce), c0 = Load(kC0), c1 = Load(kC1);
    s[0] = _mm_xor_si128(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = _mm_xor_si128(k, n);
    s[5] = _mm_xor_si128(k, c0);
    s[6] = _mm_xor_si128(k, c1);
    s[7] = _mm_xor_si128(k, c0);
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  TESSIK_AES_TARGET void Keystream(uint8_t* mask) const {
    Store(mask, _mm_xor_si128(_mm_xor_si128(s[6], s[1]), _mm_and_si128(s[2], s[3])));
    Store(mask + 16, _mm_xor_si128(_mm_xor_si128(s[2], s[5]), _mm_and_si128(s[6], s[7])));
  }
  TESSIK_AES_TARGET void Absorb(const uint8_t* block) { Update(Load(block), Load(block + 16)); }
  TESSIK_AES_TARGET void Tag(uint8_t* out, size_t msgBytes) {
    const __m128i t = _mm_xor_si128(s[2], Lengths(0, msgBytes));
    for (int i = 0; i < 7; ++i) Update(t, t);
    __m128i tag = s[0];
    for (int i = 1; i < 7; ++i) tag = _mm_xor_si128(tag, s[i]);
    Store(out, tag);
  }
};

struct State256 {
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kBlock = 16;
  __m128i s[6];

  TESSIK_AES_TARGET void Update(__m128i m) {
    const __m128i t = s[5];
    s[5] = Round(s[4], s[5]);
    s[4] = Round(s[3], s[4]);
    s[3] = Round(s[2], s[3]);
    s[2] = Round(s[1], s[2]);
    s[1] = Round(s[0], s[1]);
    s[0] = Round(t, _mm_xor_si128(s[0], m));
  }
  TESSIK_AES_TARGET void Init(const uint8_t* key, const uint8_t* nonce) {
    const __m128i k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    const __m128i c0 = Load(kC0), c1 = Load(kC1);
    s[0] = _mm_xor_si128(k0, n0);
    s[1] = _mm_xor_si128(k1, n1);
    s[2] = c1;
    s[3] = c0;
    s[4] = _mm_xor_si128(k0, c0);
    s[5] = _mm_xor_si128(k1, c1);
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(_mm_xor_si128(k0, n0));
      Update(_mm_xor_si128(k1, n1));
    }
  }
  TESSIK_AES_TARGET void Keystream(uint8_t* mask) const {
    Store(mask,
          _mm_xor_si128(_mm_xor_si128(s[1], s[4]), _mm_xor_si128(s[5], _mm_and_si128(s[2], s[3]))));
  }
  TESSIK_AES_TARGET void Absorb(const uint8_t* block) { Update(Load(block)); }
  TESSIK_AES_TARGET void Tag(uint8_t* out, size_t msgBytes) {
    const __m128i t = _mm_xor_si128(s[3], Lengths(0, msgBytes));
    for (int i = 0; i < 7; ++i) Update(t);
    __m128i tag = s[0];
    for (int i = 1; i < 6; ++i) tag = _mm_xor_si128(tag, s[i]);
    Store(out, tag);
  }
};

template <typename State>
Result<std::unique_ptr<Aead>> New(std::span<const uint8_t> key) {
  if (key.size() != State::kKeySize) return Fail(KeySizeError(State::kKeySize));
  if (!HaveAes()) return Fail(Error::New("aegis: the processor has no AES instructions"));
  return std::unique_ptr<Aead>(new Aegis<State>(key));
}

}  // namespace aegis_impl

Result<std::unique_ptr<Aead>> NewAegis128L(std::span<const uint8_t> key) {
  return aegis_impl::New<aegis_impl::State128L>(key);
}

Result<std::unique_ptr<Aead>> NewAegis256(std::span<const uint8_t> key) {
  return aegis_impl::New<aegis_impl::State256>(key);
}

}  // namespace tessik::shadowaead
