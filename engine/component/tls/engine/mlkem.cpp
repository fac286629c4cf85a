#include "component/tls/engine/mlkem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "component/tls/engine/crypto.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {
namespace mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// ---------------------------------------------------------------- hashing

// Keccak-f[1600] over one state (`Lane` = uint64_t) or several side by side in vector lanes.
// The lanes live in locals, two rounds at a time (the second writes back into the first's
// inputs), each output row finished while its five inputs are live: the indexed form of the
// same rounds spills and reloads the state on every step. Always inlined, so that a caller
// compiled for wider vectors gets a permutation compiled for them too.
// A macro rather than a function: a function taking vectors by value draws the compiler's
// ABI note for every instantiation, although it is always inlined.
#define TESSIK_KECCAK_ROTL(v, n) (((v) << (n)) | ((v) >> (64 - (n))))

template <typename Lane>
[[gnu::always_inline]] inline void KeccakF(Lane* state) {
  static constexpr uint64_t kRound[24] = {
      0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
      0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
      0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
      0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
      0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
      0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
  Lane a00 = state[0];
  Lane a01 = state[1];
  Lane a02 = state[2];
  Lane a03 = state[3];
  Lane a04 = state[4];
  Lane a05 = state[5];
  Lane a06 = state[6];
  Lane a07 = state[7];
  Lane a08 = state[8];
  Lane a09 = state[9];
  Lane a10 = state[10];
  Lane a11 = state[11];
  Lane a12 = state[12];
  Lane a13 = state[13];
  Lane a14 = state[14];
  Lane a15 = state[15];
  Lane a16 = state[16];
  Lane a17 = state[17];
  Lane a18 = state[18];
  Lane a19 = state[19];
  Lane a20 = state[20];
  Lane a21 = state[21];
  Lane a22 = state[22];
  Lane a23 = state[23];
  Lane a24 = state[24];
  Lane c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  Lane e00, e01, e02, e03, e04, e05, e06, e07, e08, e09, e10, e11, e12, e13, e14, e15, e16, e17,
      e18, e19, e20, e21, e22, e23, e24;
  for (size_t round = 0; round < 24; round += 2) {
    c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    d0 = c4 ^ TESSIK_KECCAK_ROTL(c1, 1);
    d1 = c0 ^ TESSIK_KECCAK_ROTL(c2, 1);
    d2 = c1 ^ TESSIK_KECCAK_ROTL(c3, 1);
    d3 = c2 ^ TESSIK_KECCAK_ROTL(c4, 1);
    d4 = c3 ^ TESSIK_KECCAK_ROTL(c0, 1);
    b0 = a00 ^ d0;
    b1 = TESSIK_KECCAK_ROTL(a06 ^ d1, 44);
    b2 = TESSIK_KECCAK_ROTL(a12 ^ d2, 43);
    b3 = TESSIK_KECCAK_ROTL(a18 ^ d3, 21);
    b4 = TESSIK_KECCAK_ROTL(a24 ^ d4, 14);
    e00 = b0 ^ (~b1 & b2);
    e01 = b1 ^ (~b2 & b3);
    e02 = b2 ^ (~b3 & b4);
    e03 = b3 ^ (~b4 & b0);
    e04 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(a03 ^ d3, 28);
    b1 = TESSIK_KECCAK_ROTL(a09 ^ d4, 20);
    b2 = TESSIK_KECCAK_ROTL(a10 ^ d0, 3);
    b3 = TESSIK_KECCAK_ROTL(a16 ^ d1, 45);
    b4 = TESSIK_KECCAK_ROTL(a22 ^ d2, 61);
    e05 = b0 ^ (~b1 & b2);
    e06 = b1 ^ (~b2 & b3);
    e07 = b2 ^ (~b3 & b4);
    e08 = b3 ^ (~b4 & b0);
    e09 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(a01 ^ d1, 1);
    b1 = TESSIK_KECCAK_ROTL(a07 ^ d2, 6);
    b2 = TESSIK_KECCAK_ROTL(a13 ^ d3, 25);
    b3 = TESSIK_KECCAK_ROTL(a19 ^ d4, 8);
    b4 = TESSIK_KECCAK_ROTL(a20 ^ d0, 18);
    e10 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e12 = b2 ^ (~b3 & b4);
    e13 = b3 ^ (~b4 & b0);
    e14 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(a04 ^ d4, 27);
    b1 = TESSIK_KECCAK_ROTL(a05 ^ d0, 36);
    b2 = TESSIK_KECCAK_ROTL(a11 ^ d1, 10);
    b3 = TESSIK_KECCAK_ROTL(a17 ^ d2, 15);
    b4 = TESSIK_KECCAK_ROTL(a23 ^ d3, 56);
    e15 = b0 ^ (~b1 & b2);
    e16 = b1 ^ (~b2 & b3);
    e17 = b2 ^ (~b3 & b4);
    e18 = b3 ^ (~b4 & b0);
    e19 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(a02 ^ d2, 62);
    b1 = TESSIK_KECCAK_ROTL(a08 ^ d3, 55);
    b2 = TESSIK_KECCAK_ROTL(a14 ^ d4, 39);
    b3 = TESSIK_KECCAK_ROTL(a15 ^ d0, 41);
    b4 = TESSIK_KECCAK_ROTL(a21 ^ d1, 2);
    e20 = b0 ^ (~b1 & b2);
    e21 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e23 = b3 ^ (~b4 & b0);
    e24 = b4 ^ (~b0 & b1);
    e00 ^= kRound[round];
    c0 = e00 ^ e05 ^ e10 ^ e15 ^ e20;
    c1 = e01 ^ e06 ^ e11 ^ e16 ^ e21;
    c2 = e02 ^ e07 ^ e12 ^ e17 ^ e22;
    c3 = e03 ^ e08 ^ e13 ^ e18 ^ e23;
    c4 = e04 ^ e09 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ TESSIK_KECCAK_ROTL(c1, 1);
    d1 = c0 ^ TESSIK_KECCAK_ROTL(c2, 1);
    d2 = c1 ^ TESSIK_KECCAK_ROTL(c3, 1);
    d3 = c2 ^ TESSIK_KECCAK_ROTL(c4, 1);
    d4 = c3 ^ TESSIK_KECCAK_ROTL(c0, 1);
    b0 = e00 ^ d0;
    b1 = TESSIK_KECCAK_ROTL(e06 ^ d1, 44);
    b2 = TESSIK_KECCAK_ROTL(e12 ^ d2, 43);
    b3 = TESSIK_KECCAK_ROTL(e18 ^ d3, 21);
    b4 = TESSIK_KECCAK_ROTL(e24 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2);
    a01 = b1 ^ (~b2 & b3);
    a02 = b2 ^ (~b3 & b4);
    a03 = b3 ^ (~b4 & b0);
    a04 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(e03 ^ d3, 28);
    b1 = TESSIK_KECCAK_ROTL(e09 ^ d4, 20);
    b2 = TESSIK_KECCAK_ROTL(e10 ^ d0, 3);
    b3 = TESSIK_KECCAK_ROTL(e16 ^ d1, 45);
    b4 = TESSIK_KECCAK_ROTL(e22 ^ d2, 61);
    a05 = b0 ^ (~b1 & b2);
    a06 = b1 ^ (~b2 & b3);
    a07 = b2 ^ (~b3 & b4);
    a08 = b3 ^ (~b4 & b0);
    a09 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(e01 ^ d1, 1);
    b1 = TESSIK_KECCAK_ROTL(e07 ^ d2, 6);
    b2 = TESSIK_KECCAK_ROTL(e13 ^ d3, 25);
    b3 = TESSIK_KECCAK_ROTL(e19 ^ d4, 8);
    b4 = TESSIK_KECCAK_ROTL(e20 ^ d0, 18);
    a10 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a12 = b2 ^ (~b3 & b4);
    a13 = b3 ^ (~b4 & b0);
    a14 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(e04 ^ d4, 27);
    b1 = TESSIK_KECCAK_ROTL(e05 ^ d0, 36);
    b2 = TESSIK_KECCAK_ROTL(e11 ^ d1, 10);
    b3 = TESSIK_KECCAK_ROTL(e17 ^ d2, 15);
    b4 = TESSIK_KECCAK_ROTL(e23 ^ d3, 56);
    a15 = b0 ^ (~b1 & b2);
    a16 = b1 ^ (~b2 & b3);
    a17 = b2 ^ (~b3 & b4);
    a18 = b3 ^ (~b4 & b0);
    a19 = b4 ^ (~b0 & b1);
    b0 = TESSIK_KECCAK_ROTL(e02 ^ d2, 62);
    b1 = TESSIK_KECCAK_ROTL(e08 ^ d3, 55);
    b2 = TESSIK_KECCAK_ROTL(e14 ^ d4, 39);
    b3 = TESSIK_KECCAK_ROTL(e15 ^ d0, 41);
    b4 = TESSIK_KECCAK_ROTL(e21 ^ d1, 2);
    a20 = b0 ^ (~b1 & b2);
    a21 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a23 = b3 ^ (~b4 & b0);
    a24 = b4 ^ (~b0 & b1);
    a00 ^= kRound[round + 1];
  }
  state[0] = a00;
  state[1] = a01;
  state[2] = a02;
  state[3] = a03;
  state[4] = a04;
  state[5] = a05;
  state[6] = a06;
  state[7] = a07;
  state[8] = a08;
  state[9] = a09;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

#undef TESSIK_KECCAK_ROTL

// Lanes are little-endian.
uint64_t LoadLane(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  }
  return v;
}
void StoreLane(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

// SHA3 and SHAKE (FIPS 202) on our own Keccak: OpenSSL 3.0 cannot squeeze a XOF in steps, and
// its per-call setup costs more than the permutations a KEM operation needs.
class Keccak {
 public:
  // `rate` in bytes (a multiple of 8); `domain` 0x06 for SHA3, 0x1F for SHAKE.
  Keccak(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}

  void Absorb(std::span<const uint8_t> data) {
    size_t i = 0;
    // Whole lanes go in eight bytes at a time; stray bytes one by one.
    while (i < data.size()) {
      if (pos_ % 8 == 0 && data.size() - i >= 8) {
        state_[pos_ / 8] ^= LoadLane(data.data() + i);
        pos_ += 8;
        i += 8;
      } else {
        XorByte(pos_++, data[i++]);
      }
      if (pos_ == rate_) {
        Permute();
        pos_ = 0;
      }
    }
  }
  void Squeeze(std::span<uint8_t> out) {
    if (!squeezing_) {
      XorByte(pos_, domain_);
      XorByte(rate_ - 1, 0x80);
      Permute();
      pos_ = 0;
      squeezing_ = true;
    }
    size_t i = 0;
    while (i < out.size()) {
      if (pos_ == rate_) {
        Permute();
        pos_ = 0;
      }
      if (pos_ % 8 == 0 && out.size() - i >= 8) {
        StoreLane(state_[pos_ / 8], out.data() + i);
        pos_ += 8;
        i += 8;
      } else {
        out[i++] = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
        ++pos_;
      }
    }
  }
  ~Keccak() { OPENSSL_cleanse(state_, sizeof state_); }

 private:
  void XorByte(size_t at, uint8_t b) { state_[at / 8] ^= uint64_t{b} << (8 * (at % 8)); }

  void Permute() { KeccakF(state_); }

  uint64_t state_[25] = {};
  size_t rate_;
  uint8_t domain_;
  size_t pos_ = 0;
  bool squeezing_ = false;
};

// Four SHAKE streams side by side, over inputs of one length shorter than the rate, squeezed
// whole blocks at a time. The matrix and noise samplers need several independent streams, and
// four permutations in the lanes of 256-bit vectors cost about as much as one in scalars.
using Lanes4 = uint64_t __attribute__((vector_size(32)));

template <typename Unused = void>
[[gnu::always_inline]] inline void Shake4Body(size_t rate,
                                              const std::array<const uint8_t*, 4>& inputs,
                                              size_t length, const std::array<uint8_t*, 4>& outputs,
                                              size_t blocks) {
  Lanes4 state[25] = {};
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < length; ++i) state[i / 8][k] ^= uint64_t{inputs[k][i]} << (8 * (i % 8));
    state[length / 8][k] ^= uint64_t{0x1F} << (8 * (length % 8));
    state[(rate - 1) / 8][k] ^= uint64_t{0x80} << (8 * ((rate - 1) % 8));
  }
  for (size_t b = 0; b < blocks; ++b) {
    KeccakF(state);
    for (size_t w = 0; w < rate / 8; ++w) {
      for (size_t k = 0; k < 4; ++k) {
        StoreLane(state[w][k], outputs[k] + b * rate + 8 * w);
      }
    }
  }
  OPENSSL_cleanse(state, sizeof state);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void Shake4Avx2(size_t rate, const std::array<const uint8_t*, 4>& inputs,
                                        size_t length, const std::array<uint8_t*, 4>& outputs,
                                        size_t blocks) {
  Shake4Body(rate, inputs, length, outputs, blocks);
}
#endif

void Shake4Generic(size_t rate, const std::array<const uint8_t*, 4>& inputs, size_t length,
                   const std::array<uint8_t*, 4>& outputs, size_t blocks) {
  Shake4Body(rate, inputs, length, outputs, blocks);
}

// `rate` 168 for SHAKE128, 136 for SHAKE256; `length` below the rate; each output takes
// `blocks` whole blocks.
void Shake4(size_t rate, const std::array<const uint8_t*, 4>& inputs, size_t length,
            const std::array<uint8_t*, 4>& outputs, size_t blocks) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return Shake4Avx2(rate, inputs, length, outputs, blocks);
#endif
  Shake4Generic(rate, inputs, length, outputs, blocks);
}

enum class HashFn { Sha3_256, Sha3_512, Shake128, Shake256 };

void Hash(HashFn fn, std::initializer_list<std::span<const uint8_t>> parts,
          std::span<uint8_t> out) {
  size_t rate = fn == HashFn::Sha3_512 ? 72 : fn == HashFn::Shake128 ? 168 : 136;
  uint8_t domain = fn == HashFn::Sha3_256 || fn == HashFn::Sha3_512 ? 0x06 : 0x1F;
  Keccak k(rate, domain);
  for (auto part : parts) k.Absorb(part);
  k.Squeeze(out);
}

// ---------------------------------------------------------------- arithmetic

uint16_t Reduce(uint32_t x) {
  return static_cast<uint16_t>(x % kQ);
}
// x in [0, 2q) to [0, q) without a branch.
uint16_t CondSub(uint32_t x) {
  return static_cast<uint16_t>(x - (kQ & (0u - static_cast<uint32_t>(x >= kQ))));
}
uint16_t Add(uint16_t a, uint16_t b) {
  return CondSub(uint32_t{a} + b);
}
uint16_t Sub(uint16_t a, uint16_t b) {
  return CondSub(uint32_t{a} + kQ - b);
}

uint16_t Power(uint32_t base, uint32_t exponent) {
  uint32_t result = 1;
  base %= kQ;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % kQ;
    base = base * base % kQ;
    exponent >>= 1;
  }
  return static_cast<uint16_t>(result);
}

uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// The butterflies keep every value below 2^16, so they run in 16-bit lanes (eight to a
// vector register) and reduce with one multiply-high instead of a division.
uint16_t Fold16(uint16_t x) {  // [0, 2q) to [0, q)
  return std::min(x, static_cast<uint16_t>(x - kQ));
}
uint16_t Add16(uint16_t a, uint16_t b) {
  return Fold16(static_cast<uint16_t>(a + b));
}
uint16_t Sub16(uint16_t a, uint16_t b) {
  return Fold16(static_cast<uint16_t>(a + kQ - b));
}
// x * zeta mod q (Shoup): `shoup` = floor(zeta 2^16 / q) makes the quotient estimate fall
// short by at most one, so the remainder lies in [0, 2q).
uint16_t MulShoup(uint16_t x, uint16_t zeta, uint16_t shoup) {
  uint16_t quotient = static_cast<uint16_t>((uint32_t{x} * shoup) >> 16);
  return Fold16(static_cast<uint16_t>(uint32_t{x} * zeta - uint32_t{quotient} * kQ));
}

struct Tables {
  std::array<uint16_t, 128> zetas{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> shoups{};  // floor(zetas[i] 2^16 / q)
  std::array<uint16_t, 128> gammas{};  // 17^(2 BitRev7(i) + 1)
  Tables() {
    for (uint32_t i = 0; i < 128; ++i) {
      zetas[i] = Power(17, BitRev7(i));
      shoups[i] = static_cast<uint16_t>((uint32_t{zetas[i]} << 16) / kQ);
      gammas[i] = Power(17, 2 * BitRev7(i) + 1);
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

void Ntt(Poly& f) {
  const Tables& t = T();
  size_t i = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = t.zetas[i], shoup = t.shoups[i];
      ++i;
      uint16_t* lo = f.data() + start;
      uint16_t* hi = lo + len;
      for (size_t j = 0; j < len; ++j) {
        uint16_t v = MulShoup(hi[j], zeta, shoup);
        hi[j] = Sub16(lo[j], v);
        lo[j] = Add16(lo[j], v);
      }
    }
  }
}

void InvNtt(Poly& f) {
  const Tables& t = T();
  size_t i = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = t.zetas[i], shoup = t.shoups[i];
      --i;
      uint16_t* lo = f.data() + start;
      uint16_t* hi = lo + len;
      for (size_t j = 0; j < len; ++j) {
        uint16_t u = lo[j];
        lo[j] = Add16(u, hi[j]);
        hi[j] = MulShoup(Sub16(hi[j], u), zeta, shoup);
      }
    }
  }
  constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q
  constexpr uint16_t kInv128Shoup = static_cast<uint16_t>((uint32_t{kInv128} << 16) / kQ);
  for (auto& c : f) c = MulShoup(c, kInv128, kInv128Shoup);
}

// The sum over j of f[j] o g[j] in the NTT domain (pairs multiplied as in the standard's base
// case). Each term is below 2 q^2 < 2^25, so the three terms add up in 32 bits and each
// coefficient is reduced once.
Poly InnerProductNtt(const std::array<const Poly*, kK>& f, const std::array<const Poly*, kK>& g) {
  const auto& gammas = T().gammas;
  Poly out;
  for (size_t i = 0; i < 128; ++i) {
    uint32_t c0 = 0, c1 = 0;
    for (size_t j = 0; j < kK; ++j) {
      uint32_t a0 = (*f[j])[2 * i], a1 = (*f[j])[2 * i + 1];
      uint32_t b0 = (*g[j])[2 * i], b1 = (*g[j])[2 * i + 1];
      c0 += a0 * b0 + Reduce(a1 * b1) * uint32_t{gammas[i]};
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = Reduce(c0);
    out[2 * i + 1] = Reduce(c1);
  }
  return out;
}

// ---------------------------------------------------------------- sampling

// SampleNTT over SHAKE128(rho || j || i), from the stream's first three blocks (squeezed by
// the caller, four matrix entries at a time). Those suffice about 99 times in 100; otherwise
// the stream is run again here and continued. The rejection is written without branches,
// since a branch on each candidate is mispredicted every fifth time.
constexpr size_t kSampleBlocks = 3;
constexpr size_t kShake128Rate = 168;

void SampleNtt(std::span<const uint8_t> rho, uint8_t j, uint8_t i,
               std::span<const uint8_t, kSampleBlocks * kShake128Rate> first, Poly& a) {
  // Two spare slots take the candidates written past the end before the count stops them.
  std::array<uint16_t, kN + 2> out;
  size_t n = 0;
  auto take = [&](std::span<const uint8_t> stream) {
    for (size_t p = 0; p + 3 <= stream.size() && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(stream[p] | ((stream[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((stream[p + 1] >> 4) | (stream[p + 2] << 4));
      out[n] = d1;
      n += d1 < kQ;
      out[n] = d2;
      n += (d2 < kQ) & (n < kN);
    }
  };
  take(first);
  if (n < kN) {
    const uint8_t index[2] = {j, i};
    Keccak xof(kShake128Rate, 0x1F);
    xof.Absorb(rho);
    xof.Absorb(index);
    uint8_t block[kShake128Rate];
    for (size_t skip = 0; skip < kSampleBlocks; ++skip) xof.Squeeze(block);
    while (n < kN) {
      xof.Squeeze(block);
      take(block);
    }
  }
  std::copy_n(out.begin(), kN, a.begin());
}

Poly SampleCbd(std::span<const uint8_t> bytes, int eta) {
  Poly f{};
  if (eta == 2) {
    // Each byte holds two coefficients: (b0 + b1) - (b2 + b3) and (b4 + b5) - (b6 + b7).
    for (size_t i = 0; i < kN / 2; ++i) {
      uint32_t b = bytes[i];
      uint32_t s = (b & 0x55) + ((b >> 1) & 0x55);  // pair sums in 2-bit fields
      f[2 * i] = static_cast<uint16_t>((kQ + (s & 3) - ((s >> 2) & 3)) % kQ);
      f[2 * i + 1] = static_cast<uint16_t>((kQ + ((s >> 4) & 3) - ((s >> 6) & 3)) % kQ);
    }
    return f;
  }
  auto bit = [&](size_t k) { return (bytes[k / 8] >> (k % 8)) & 1; };
  for (size_t i = 0; i < kN; ++i) {
    uint32_t x = 0, y = 0;
    for (int b = 0; b < eta; ++b) {
      x += bit(2 * i * static_cast<size_t>(eta) + static_cast<size_t>(b));
      y += bit(2 * i * static_cast<size_t>(eta) + static_cast<size_t>(eta + b));
    }
    f[i] = static_cast<uint16_t>((x + kQ - y) % kQ);
  }
  return f;
}

// ---------------------------------------------------------------- encoding

void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly Decode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  uint32_t mask = (1u << d) - 1;
  for (size_t i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[p++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return f;
}

uint16_t Compress(uint16_t x, int d) {
  // round(2^d x / q) mod 2^d; q is odd, so no value lies exactly halfway.
  uint64_t v = ((uint64_t{x} << (d + 1)) + kQ) / (2 * kQ);
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}

uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---------------------------------------------------------------- K-PKE

using Matrix = std::array<Vec, kK>;

Matrix ExpandA(std::span<const uint8_t> rho) {
  Matrix a{};
  // Each entry's seed is rho || j || i (column, row).
  constexpr size_t kEntries = kK * kK;
  std::array<std::array<uint8_t, 34>, kEntries> seeds;
  for (size_t e = 0; e < kEntries; ++e) {
    std::copy(rho.begin(), rho.end(), seeds[e].begin());
    seeds[e][32] = static_cast<uint8_t>(e % kK);
    seeds[e][33] = static_cast<uint8_t>(e / kK);
  }
  for (size_t first = 0; first < kEntries; first += 4) {
    std::array<std::array<uint8_t, kSampleBlocks * kShake128Rate>, 4> streams;
    std::array<const uint8_t*, 4> in;
    std::array<uint8_t*, 4> out;
    for (size_t k = 0; k < 4; ++k) {
      // The last group repeats its final entry in the unused lanes.
      in[k] = seeds[std::min(first + k, kEntries - 1)].data();
      out[k] = streams[k].data();
    }
    Shake4(kShake128Rate, in, 34, out, kSampleBlocks);
    for (size_t k = 0; k < 4 && first + k < kEntries; ++k) {
      size_t e = first + k;
      SampleNtt(rho, seeds[e][32], seeds[e][33], streams[k], a[e / kK][e % kK]);
    }
  }
  return a;
}

// PRF_eta(seed, n) for the consecutive n = `first`, ... into `polys`, four streams at a time.
template <size_t Count>
void PrfMany(std::span<const uint8_t> seed, uint8_t first, std::array<Poly*, Count> polys) {
  constexpr size_t kShake256Rate = 136;
  constexpr size_t kOut = 64 * kEta1;  // both etas are 2 for ML-KEM-768
  static_assert(kEta1 == 2 && kEta2 == 2 && kOut <= kShake256Rate);
  std::array<std::array<uint8_t, 33>, Count> inputs;
  for (size_t e = 0; e < Count; ++e) {
    std::copy(seed.begin(), seed.end(), inputs[e].begin());
    inputs[e][32] = static_cast<uint8_t>(first + e);
  }
  for (size_t group = 0; group < Count; group += 4) {
    std::array<std::array<uint8_t, kShake256Rate>, 4> streams;
    std::array<const uint8_t*, 4> in;
    std::array<uint8_t*, 4> out;
    for (size_t k = 0; k < 4; ++k) {
      in[k] = inputs[std::min(group + k, Count - 1)].data();
      out[k] = streams[k].data();
    }
    Shake4(kShake256Rate, in, 33, out, 1);
    for (size_t k = 0; k < 4 && group + k < Count; ++k) {
      *polys[group + k] = SampleCbd(std::span<const uint8_t>(streams[k].data(), kOut), kEta1);
    }
    OPENSSL_cleanse(streams.data(), sizeof streams);
  }
  OPENSSL_cleanse(inputs.data(), sizeof inputs);
}

void PkeKeyGen(std::span<const uint8_t> d, std::vector<uint8_t>& ek, std::vector<uint8_t>& dkPke) {
  uint8_t g[64];
  const uint8_t k[1] = {kK};
  Hash(HashFn::Sha3_512, {d, k}, g);
  std::span<const uint8_t> rho(g, 32), sigma(g + 32, 32);
  Matrix a = ExpandA(rho);
  Vec s{}, e{};
  PrfMany<2 * kK>(sigma, 0, {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]});
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  ek.assign(kEncapsulationKeySize, 0);
  dkPke.assign(kPolyBytes * kK, 0);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = InnerProductNtt({&a[i][0], &a[i][1], &a[i][2]}, {&s[0], &s[1], &s[2]});
    for (size_t x = 0; x < kN; ++x) t[x] = Add(t[x], e[i][x]);
    Encode(t, 12, ek.data() + i * kPolyBytes);
    Encode(s[i], 12, dkPke.data() + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kPolyBytes * kK);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(s.data(), sizeof s);
}

std::vector<uint8_t> PkeEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t> m,
                                std::span<const uint8_t> r) {
  Vec t{};
  for (size_t i = 0; i < kK; ++i) t[i] = Decode(ek.data() + i * kPolyBytes, 12);
  std::span<const uint8_t> rho = ek.subspan(kPolyBytes * kK, 32);
  Matrix a = ExpandA(rho);
  Vec y{}, e1{};
  Poly e2{};
  PrfMany<2 * kK + 1>(r, 0, {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2});
  for (auto& p : y) Ntt(p);
  std::vector<uint8_t> c(kCiphertextSize);
  for (size_t i = 0; i < kK; ++i) {
    Poly u = InnerProductNtt({&a[0][i], &a[1][i], &a[2][i]}, {&y[0], &y[1], &y[2]});
    InvNtt(u);
    for (size_t x = 0; x < kN; ++x) u[x] = Compress(Add(u[x], e1[i][x]), kDu);
    Encode(u, kDu, c.data() + i * 32 * kDu);
  }
  Poly v = InnerProductNtt({&t[0], &t[1], &t[2]}, {&y[0], &y[1], &y[2]});
  InvNtt(v);
  Poly mu = Decode(m.data(), 1);
  for (size_t x = 0; x < kN; ++x) {
    v[x] = Compress(Add(Add(v[x], e2[x]), Decompress(mu[x], 1)), kDv);
  }
  Encode(v, kDv, c.data() + kK * 32 * kDu);
  return c;
}

std::array<uint8_t, 32> PkeDecrypt(std::span<const uint8_t> dkPke, std::span<const uint8_t> c) {
  Vec u{}, s{};
  for (size_t i = 0; i < kK; ++i) {
    u[i] = Decode(c.data() + i * 32 * kDu, kDu);
    for (auto& x : u[i]) x = Decompress(x, kDu);
    Ntt(u[i]);
    s[i] = Decode(dkPke.data() + i * kPolyBytes, 12);
  }
  Poly w = InnerProductNtt({&s[0], &s[1], &s[2]}, {&u[0], &u[1], &u[2]});
  OPENSSL_cleanse(s.data(), sizeof s);
  InvNtt(w);
  Poly v = Decode(c.data() + kK * 32 * kDu, kDv);
  std::array<uint8_t, 32> m{};
  Poly bits{};
  for (size_t x = 0; x < kN; ++x) bits[x] = Compress(Sub(Decompress(v[x], kDv), w[x]), 1);
  Encode(bits, 1, m.data());
  return m;
}

// The standard's modulus check: every 12-bit value of the key is below q.
bool EncapsulationKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  for (size_t i = 0; i < kK; ++i) {
    Poly t = Decode(ek.data() + i * kPolyBytes, 12);
    for (uint16_t x : t) {
      if (x >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

KeyPair KeyGenInternal(std::span<const uint8_t> d, std::span<const uint8_t> z) {
  KeyPair kp;
  std::vector<uint8_t> dkPke;
  PkeKeyGen(d, kp.encapsulationKey, dkPke);
  uint8_t h[32];
  Hash(HashFn::Sha3_256, {kp.encapsulationKey}, h);
  kp.decapsulationKey = dkPke;
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), kp.encapsulationKey.begin(),
                             kp.encapsulationKey.end());
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), h, h + 32);
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), z.begin(), z.end());
  OPENSSL_cleanse(dkPke.data(), dkPke.size());
  return kp;
}

KeyPair GenerateKey() {
  std::array<uint8_t, 64> seeds{};
  RandomBytes(seeds);
  KeyPair kp = KeyGenInternal(std::span(seeds).first(32), std::span(seeds).subspan(32));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return kp;
}

Result<Encapsulation> EncapsulateInternal(std::span<const uint8_t> encapsulationKey,
                                          std::span<const uint8_t> m) {
  if (!EncapsulationKeyValid(encapsulationKey) || m.size() != 32) {
    return Fail("mlkem: invalid encapsulation key");
  }
  uint8_t h[32];
  Hash(HashFn::Sha3_256, {encapsulationKey}, h);
  uint8_t g[64];
  Hash(HashFn::Sha3_512, {m, std::span<const uint8_t>(h, 32)}, g);
  Encapsulation out;
  out.sharedSecret.assign(g, g + 32);
  out.ciphertext = PkeEncrypt(encapsulationKey, m, std::span<const uint8_t>(g + 32, 32));
  OPENSSL_cleanse(g, sizeof g);
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsulationKey) {
  std::array<uint8_t, 32> m{};
  RandomBytes(m);
  auto out = EncapsulateInternal(encapsulationKey, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<std::vector<uint8_t>> Decapsulate(std::span<const uint8_t> decapsulationKey,
                                         std::span<const uint8_t> ciphertext) {
  if (decapsulationKey.size() != kDecapsulationKeySize || ciphertext.size() != kCiphertextSize) {
    return Fail("mlkem: invalid decapsulation input");
  }
  auto dkPke = decapsulationKey.first(kPolyBytes * kK);
  auto ek = decapsulationKey.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  auto h = decapsulationKey.subspan(kPolyBytes * kK + kEncapsulationKeySize, 32);
  auto z = decapsulationKey.subspan(kPolyBytes * kK + kEncapsulationKeySize + 32, 32);
  uint8_t check[32];
  Hash(HashFn::Sha3_256, {ek}, check);
  if (CRYPTO_memcmp(check, h.data(), 32) != 0) return Fail("mlkem: invalid decapsulation key");

  std::array<uint8_t, 32> m = PkeDecrypt(dkPke, ciphertext);
  uint8_t g[64];
  Hash(HashFn::Sha3_512, {m, h}, g);
  uint8_t rejected[32];
  Hash(HashFn::Shake256, {z, ciphertext}, rejected);
  std::vector<uint8_t> again = PkeEncrypt(ek, m, std::span<const uint8_t>(g + 32, 32));
  // Constant-time choice between the real and the rejection secret.
  uint8_t differ = CRYPTO_memcmp(again.data(), ciphertext.data(), kCiphertextSize) == 0 ? 0 : 1;
  uint8_t mask = static_cast<uint8_t>(-static_cast<int>(differ));
  std::vector<uint8_t> secret(32);
  for (size_t i = 0; i < 32; ++i) {
    secret[i] = static_cast<uint8_t>((g[i] & ~mask) | (rejected[i] & mask));
  }
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(m.data(), m.size());
  return secret;
}

}  // namespace mlkem

Result<HybridKeyShare> GenerateX25519MLKEM768(const HelloContext& context) {
  std::array<uint8_t, 96> seeds{};
  FillRandom(context, seeds);
  mlkem::KeyPair kp =
      mlkem::KeyGenInternal(std::span(seeds).first(32), std::span(seeds).subspan(32, 32));
  auto ecdh = EcdhKey::Generate(X25519, std::span(seeds).subspan(64, 32));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  if (!ecdh) return Fail(ecdh.error());
  HybridKeyShare out;
  out.key.group = X25519MLKEM768;
  out.key.ecdh = *ecdh;
  out.key.mlkemDecapsulationKey = std::move(kp.decapsulationKey);
  out.share = std::move(kp.encapsulationKey);
  out.share.insert(out.share.end(), (*ecdh)->Public().begin(), (*ecdh)->Public().end());
  return out;
}

Result<std::vector<uint8_t>> AgreeX25519MLKEM768(const KeyShareKey& key,
                                                 std::span<const uint8_t> serverShare) {
  if (serverShare.size() != kX25519MLKEM768ServerShareSize || !key.ecdh) {
    return Fail("tls: invalid server key share");
  }
  auto kem =
      mlkem::Decapsulate(key.mlkemDecapsulationKey, serverShare.first(mlkem::kCiphertextSize));
  if (!kem) return Fail(kem.error());
  auto ecdh = key.ecdh->Agree(serverShare.subspan(mlkem::kCiphertextSize));
  if (!ecdh) return Fail(ecdh.error());
  kem->insert(kem->end(), ecdh->begin(), ecdh->end());
  return kem;
}

Result<HybridServerShare> RespondX25519MLKEM768(std::span<const uint8_t> clientShare) {
  if (clientShare.size() != kX25519MLKEM768ClientShareSize) {
    return Fail("tls: invalid client key share");
  }
  auto enc = mlkem::Encapsulate(clientShare.first(mlkem::kEncapsulationKeySize));
  if (!enc) return Fail("tls: invalid client key share");
  auto ecdh = EcdhKey::Generate(X25519);
  if (!ecdh) return Fail(ecdh.error());
  auto secret = (*ecdh)->Agree(clientShare.subspan(mlkem::kEncapsulationKeySize));
  if (!secret) return Fail("tls: invalid client key share");
  HybridServerShare out;
  out.share = std::move(enc->ciphertext);
  out.share.insert(out.share.end(), (*ecdh)->Public().begin(), (*ecdh)->Public().end());
  out.secret = std::move(enc->sharedSecret);
  out.secret.insert(out.secret.end(), secret->begin(), secret->end());
  return out;
}

}  // namespace tessik::tls::engine
