#include "transport/shadowsocks/shadowaead/lea_gcm.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/buf/little_endian.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

namespace {

using buf::Le32;
using buf::PutLe32;

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

inline uint32_t Rol(uint32_t v, int n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}
inline uint32_t Ror(uint32_t v, int n) {
  return Rol(v, 32 - (n & 31));
}

struct LeaKey {
  std::vector<std::array<uint32_t, 6>> rounds;

  explicit LeaKey(std::span<const uint8_t> key) {
    const size_t words = key.size() / 4;
    uint32_t t[8] = {};
    for (size_t i = 0; i < words; ++i) t[i] = Le32(key.data() + 4 * i);
    static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
    if (words == 4) {
      rounds.resize(24);
      for (int i = 0; i < 24; ++i) {
        const uint32_t d = kDelta[i % 4];
        for (int j = 0; j < 4; ++j) t[j] = Rol(t[j] + Rol(d, i + j), kRot[j]);
        rounds[i] = {t[0], t[1], t[2], t[1], t[3], t[1]};
      }
    } else if (words == 6) {
      rounds.resize(28);
      for (int i = 0; i < 28; ++i) {
        const uint32_t d = kDelta[i % 6];
        for (int j = 0; j < 6; ++j) t[j] = Rol(t[j] + Rol(d, i + j), kRot[j]);
        rounds[i] = {t[0], t[1], t[2], t[3], t[4], t[5]};
      }
    } else {
      rounds.resize(32);
      for (int i = 0; i < 32; ++i) {
        const uint32_t d = kDelta[i % 8];
        for (int j = 0; j < 6; ++j) {
          uint32_t& w = t[(6 * i + j) % 8];
          w = Rol(w + Rol(d, i + j), kRot[j]);
        }
        for (int j = 0; j < 6; ++j) rounds[i][j] = t[(6 * i + j) % 8];
      }
    }
    OPENSSL_cleanse(t, sizeof(t));
  }
  ~LeaKey() {
    for (auto& r : rounds) OPENSSL_cleanse(r.data(), sizeof(r));
  }

  void Encrypt(const uint8_t* in, uint8_t* out) const {
    uint32_t x[4] = {Le32(in), Le32(in + 4), Le32(in + 8), Le32(in + 12)};
    for (const auto& rk : rounds) {
      const uint32_t x0 = x[0];
      x[0] = Rol((x[0] ^ rk[0]) + (x[1] ^ rk[1]), 9);
      x[1] = Ror((x[1] ^ rk[2]) + (x[2] ^ rk[3]), 5);
      x[2] = Ror((x[2] ^ rk[4]) + (x[3] ^ rk[5]), 3);
      x[3] = x0;
    }
    for (int i = 0; i < 4; ++i) PutLe32(out + 4 * i, x[i]);
  }
};

// GF(2^128) in GCM's bit order, with a 4-bit table for the hash key.
class Ghash {
 public:
  explicit Ghash(const uint8_t h[16]) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | h[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | h[i];
    // table_[i] = i (as the 4 top bits of a polynomial) times H.
    table_[8] = {hi, lo};
    for (int i = 4; i > 0; i >>= 1) {
      auto [a, b] = table_[i * 2];
      const uint64_t carry = b & 1;
      b = (b >> 1) | (a << 63);
      a = (a >> 1) ^ (carry ? 0xe100000000000000ull : 0);
      table_[i] = {a, b};
    }
    table_[0] = {0, 0};
    for (int i = 2; i < 16; i <<= 1) {
      for (int j = 1; j < i; ++j) {
        table_[i + j] = {table_[i].first ^ table_[j].first, table_[i].second ^ table_[j].second};
      }
    }
  }

  void Block(const uint8_t block[16]) {
    for (int i = 0; i < 8; ++i) {
      hi_ ^= uint64_t{block[i]} << (56 - 8 * i);
      lo_ ^= uint64_t{block[8 + i]} << (56 - 8 * i);
    }
    Multiply();
  }
  void Bytes(const uint8_t* data, size_t n) {
    for (; n >= 16; data += 16, n -= 16) Block(data);
    if (n > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, data, n);
      Block(last);
    }
  }
  void Sum(uint8_t out[16]) const {
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
      out[8 + i] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
    }
  }

 private:
  void Multiply() {
    static constexpr uint16_t kReduce[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0,
                                             0x48c0, 0x54e0, 0xe100, 0xfd20, 0xd940, 0xc560,
                                             0x9180, 0x8da0, 0xa9c0, 0xb5e0};
    uint64_t zh = 0, zl = 0;
    for (int byte = 15; byte >= 0; --byte) {
      const uint64_t word = byte >= 8 ? lo_ : hi_;
      const int shift = 8 * (7 - (byte & 7));
      const uint8_t b = static_cast<uint8_t>(word >> shift);
      for (int nibble : {b & 15, b >> 4}) {
        const uint64_t rem = zl & 15;
        zl = (zl >> 4) | (zh << 60);
        zh = (zh >> 4) ^ (uint64_t{kReduce[rem]} << 48);
        zh ^= table_[nibble].first;
        zl ^= table_[nibble].second;
      }
    }
    hi_ = zh;
    lo_ = zl;
  }

  std::pair<uint64_t, uint64_t> table_[16];
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
};

class Gcm final : public Aead {
 public:
  explicit Gcm(BlockFunction block) : block_(std::move(block)) {
    const uint8_t zero[16] = {};
    block_(zero, h_);
  }
  ~Gcm() override { OPENSSL_cleanse(h_, sizeof(h_)); }
  size_t NonceSize() const override { return 12; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    const size_t n = plaintext.size();
    Crypt(out, nonce.data(), plaintext.data(), n);
    Tag(out + n, nonce.data(), out, n);
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t n = sealed.size() - kTagSize;
    uint8_t tag[kTagSize];
    Tag(tag, nonce.data(), sealed.data(), n);
    if (CRYPTO_memcmp(tag, sealed.data() + n, kTagSize) != 0) {
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    Crypt(out, nonce.data(), sealed.data(), n);
    return {};
  }

 private:
  // Counter mode from the counter block after J0 = nonce ‖ 1.
  void Crypt(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n) const {
    uint8_t counter[16];
    std::memcpy(counter, nonce, 12);
    uint32_t c = 2;
    uint8_t mask[16];
    for (size_t at = 0; at < n; at += 16, ++c) {
      counter[12] = static_cast<uint8_t>(c >> 24);
      counter[13] = static_cast<uint8_t>(c >> 16);
      counter[14] = static_cast<uint8_t>(c >> 8);
      counter[15] = static_cast<uint8_t>(c);
      block_(counter, mask);
      const size_t piece = std::min<size_t>(16, n - at);
      for (size_t i = 0; i < piece; ++i) out[at + i] = in[at + i] ^ mask[i];
    }
  }
  void Tag(uint8_t* out, const uint8_t* nonce, const uint8_t* ciphertext, size_t n) const {
    Ghash hash(h_);
    hash.Bytes(ciphertext, n);
    uint8_t lengths[16] = {};
    const uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    hash.Block(lengths);
    uint8_t sum[16];
    hash.Sum(sum);
    uint8_t j0[16] = {};
    std::memcpy(j0, nonce, 12);
    j0[15] = 1;
    uint8_t mask[16];
    block_(j0, mask);
    for (int i = 0; i < 16; ++i) out[i] = sum[i] ^ mask[i];
  }

  BlockFunction block_;
  uint8_t h_[16];
};

}  // namespace

Result<BlockFunction> NewLeaBlock(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(Errorf("lea: invalid key size {}", key.size()));
  }
  auto schedule = std::make_shared<const LeaKey>(key);
  return BlockFunction([schedule](const uint8_t* in, uint8_t* out) { schedule->Encrypt(in, out); });
}

std::unique_ptr<Aead> NewGcm(BlockFunction block) {
  return std::make_unique<Gcm>(std::move(block));
}

Result<std::unique_ptr<Aead>> NewLeaGcm(std::span<const uint8_t> key) {
  auto block = NewLeaBlock(key);
  if (!block) return Fail(block.error());
  return NewGcm(std::move(*block));
}

}  // namespace tessik::shadowaead
