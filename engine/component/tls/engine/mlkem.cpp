#include "component/tls/engine/mlkem.h"

#include <openssl/crypto.h>

#include <array>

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

// SHA3 and SHAKE (FIPS 202) on our own Keccak: OpenSSL 3.0 cannot squeeze a XOF in steps, and
// its per-call setup costs more than the permutations a KEM operation needs.
class Keccak {
 public:
  // `rate` in bytes; `domain` 0x06 for SHA3, 0x1F for SHAKE.
  Keccak(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}

  void Absorb(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      XorByte(pos_++, b);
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
    for (auto& b : out) {
      if (pos_ == rate_) {
        Permute();
        pos_ = 0;
      }
      b = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
      ++pos_;
    }
  }
  ~Keccak() { OPENSSL_cleanse(state_, sizeof state_); }

 private:
  void XorByte(size_t at, uint8_t b) { state_[at / 8] ^= uint64_t{b} << (8 * (at % 8)); }

  static uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

  void Permute() {
    static constexpr uint64_t kRound[24] = {
        0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
        0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
        0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
        0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
        0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
        0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
    static constexpr int kRotation[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
    uint64_t* a = state_;
    for (uint64_t rc : kRound) {
      uint64_t c[5], b[25];
      for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
      for (int x = 0; x < 5; ++x) {
        uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
        for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
      }
      for (int x = 0; x < 5; ++x) {
        for (int y = 0; y < 5; ++y) {
          b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRotation[x + 5 * y]);
        }
      }
      for (int y = 0; y < 25; y += 5) {
        for (int x = 0; x < 5; ++x)
          a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
      }
      a[0] ^= rc;
    }
  }

  uint64_t state_[25] = {};
  size_t rate_;
  uint8_t domain_;
  size_t pos_ = 0;
  bool squeezing_ = false;
};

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
uint16_t Mul(uint16_t a, uint16_t b) {
  return Reduce(uint32_t{a} * b);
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

struct Tables {
  std::array<uint16_t, 128> zetas{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> gammas{};  // 17^(2 BitRev7(i) + 1)
  Tables() {
    for (uint32_t i = 0; i < 128; ++i) {
      zetas[i] = Power(17, BitRev7(i));
      gammas[i] = Power(17, 2 * BitRev7(i) + 1);
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

void Ntt(Poly& f) {
  const auto& zetas = T().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = zetas[static_cast<size_t>(i++)];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = Sub(f[static_cast<size_t>(j)], t);
        f[static_cast<size_t>(j)] = Add(f[static_cast<size_t>(j)], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  const auto& zetas = T().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = zetas[static_cast<size_t>(i--)];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[static_cast<size_t>(j)];
        f[static_cast<size_t>(j)] = Add(t, f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = Mul(zeta, Sub(f[static_cast<size_t>(j + len)], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// f + g o h in the NTT domain (h's pairs multiplied as in the standard's base case).
void MulAddNtt(Poly& acc, const Poly& f, const Poly& g) {
  const auto& gammas = T().gammas;
  for (size_t i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Every product is below 2^24, so the sums fit and one reduction each suffices.
    uint16_t c0 = Reduce(a0 * b0 + Reduce(a1 * b1) * uint32_t{gammas[i]});
    uint16_t c1 = Reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// ---------------------------------------------------------------- sampling

// SampleNTT over SHAKE128(rho || j || i). OpenSSL 3.0 cannot squeeze a XOF in steps, so the
// stream is taken in one piece, longer in the rare case that rejection needs more.
Poly SampleNtt(std::span<const uint8_t> rho, uint8_t j, uint8_t i) {
  const uint8_t index[2] = {j, i};
  Keccak xof(168, 0x1F);
  xof.Absorb(rho);
  xof.Absorb(index);
  Poly a{};
  size_t n = 0;
  uint8_t block[168];
  while (n < kN) {
    xof.Squeeze(block);
    for (size_t p = 0; p + 3 <= sizeof block && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(block[p] | ((block[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((block[p + 1] >> 4) | (block[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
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

Poly Prf(std::span<const uint8_t> seed, uint8_t n, int eta) {
  std::vector<uint8_t> out(64 * static_cast<size_t>(eta));
  const uint8_t nb[1] = {n};
  Hash(HashFn::Shake256, {seed, nb}, out);
  Poly p = SampleCbd(out, eta);
  OPENSSL_cleanse(out.data(), out.size());
  return p;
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
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      a[static_cast<size_t>(i)][static_cast<size_t>(j)] =
          SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
    }
  }
  return a;
}

void PkeKeyGen(std::span<const uint8_t> d, std::vector<uint8_t>& ek, std::vector<uint8_t>& dkPke) {
  uint8_t g[64];
  const uint8_t k[1] = {kK};
  Hash(HashFn::Sha3_512, {d, k}, g);
  std::span<const uint8_t> rho(g, 32), sigma(g + 32, 32);
  Matrix a = ExpandA(rho);
  uint8_t n = 0;
  Vec s{}, e{};
  for (auto& p : s) p = Prf(sigma, n++, kEta1);
  for (auto& p : e) p = Prf(sigma, n++, kEta1);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  ek.assign(kEncapsulationKeySize, 0);
  dkPke.assign(kPolyBytes * kK, 0);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (size_t j = 0; j < kK; ++j) MulAddNtt(t, a[i][j], s[j]);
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
  uint8_t n = 0;
  Vec y{}, e1{};
  for (auto& p : y) p = Prf(r, n++, kEta1);
  for (auto& p : e1) p = Prf(r, n++, kEta2);
  Poly e2 = Prf(r, n++, kEta2);
  for (auto& p : y) Ntt(p);
  std::vector<uint8_t> c(kCiphertextSize);
  for (size_t i = 0; i < kK; ++i) {
    Poly u{};
    for (size_t j = 0; j < kK; ++j) MulAddNtt(u, a[j][i], y[j]);
    InvNtt(u);
    for (size_t x = 0; x < kN; ++x) u[x] = Compress(Add(u[x], e1[i][x]), kDu);
    Encode(u, kDu, c.data() + i * 32 * kDu);
  }
  Poly v{};
  for (size_t j = 0; j < kK; ++j) MulAddNtt(v, t[j], y[j]);
  InvNtt(v);
  Poly mu = Decode(m.data(), 1);
  for (size_t x = 0; x < kN; ++x) {
    v[x] = Compress(Add(Add(v[x], e2[x]), Decompress(mu[x], 1)), kDv);
  }
  Encode(v, kDv, c.data() + kK * 32 * kDu);
  return c;
}

std::array<uint8_t, 32> PkeDecrypt(std::span<const uint8_t> dkPke, std::span<const uint8_t> c) {
  Poly w{};
  for (size_t i = 0; i < kK; ++i) {
    Poly u = Decode(c.data() + i * 32 * kDu, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Poly s = Decode(dkPke.data() + i * kPolyBytes, 12);
    MulAddNtt(w, s, u);
  }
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
