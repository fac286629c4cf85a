#include "transport/shadowsocks/shadowaead/rabbit.h"

#include <sodium.h>

#include "common/buf/little_endian.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/chacha8.h"

namespace tessik::shadowaead {

namespace {

constexpr std::array<uint32_t, 8> kRabbitA = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                              0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

inline uint32_t RabbitRotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

// The g function: the high and low halves of the 64-bit square of u + v, XORed.
inline uint32_t RabbitG(uint32_t u, uint32_t v) {
  const uint64_t sum = static_cast<uint32_t>(u + v);
  const uint64_t square = sum * sum;
  return static_cast<uint32_t>(square) ^ static_cast<uint32_t>(square >> 32);
}

}  // namespace

Rabbit::Rabbit(std::span<const uint8_t, 16> key) {
  const uint32_t k0 = buf::Le32(key.data());
  const uint32_t k1 = buf::Le32(key.data() + 4);
  const uint32_t k2 = buf::Le32(key.data() + 8);
  const uint32_t k3 = buf::Le32(key.data() + 12);
  State& s = master_;
  s.x = {k0, (k3 << 16) | (k2 >> 16), k1, (k0 << 16) | (k3 >> 16),
         k2, (k1 << 16) | (k0 >> 16), k3, (k2 << 16) | (k1 >> 16)};
  s.c = {RabbitRotl(k2, 16), (k0 & 0xFFFF0000) | (k1 & 0xFFFF),
         RabbitRotl(k3, 16), (k1 & 0xFFFF0000) | (k2 & 0xFFFF),
         RabbitRotl(k0, 16), (k2 & 0xFFFF0000) | (k3 & 0xFFFF),
         RabbitRotl(k1, 16), (k3 & 0xFFFF0000) | (k0 & 0xFFFF)};
  for (int i = 0; i < 4; ++i) Next(s);
  for (size_t i = 0; i < 8; ++i) s.c[i] ^= s.x[(i + 4) % 8];
  state_ = master_;
}

Rabbit::~Rabbit() {
  sodium_memzero(&master_, sizeof master_);
  sodium_memzero(&state_, sizeof state_);
  sodium_memzero(block_.data(), block_.size());
}

void Rabbit::SetIv(std::span<const uint8_t, 8> iv) {
  const uint32_t i0 = buf::Le32(iv.data());
  const uint32_t i2 = buf::Le32(iv.data() + 4);
  const std::array<uint32_t, 4> words = {i0, (i0 >> 16) | (i2 & 0xFFFF0000), i2,
                                         (i2 << 16) | (i0 & 0xFFFF)};
  state_ = master_;
  for (size_t i = 0; i < 8; ++i) state_.c[i] ^= words[i % 4];
  for (int i = 0; i < 4; ++i) Next(state_);
  used_ = block_.size();
}

void Rabbit::Next(State& s) {
  for (size_t j = 0; j < 8; ++j) {
    const uint64_t t = uint64_t{s.c[j]} + kRabbitA[j] + s.carry;
    s.c[j] = static_cast<uint32_t>(t);
    s.carry = static_cast<uint32_t>(t >> 32);
  }
  std::array<uint32_t, 8> g;
  for (size_t j = 0; j < 8; ++j) g[j] = RabbitG(s.x[j], s.c[j]);
  s.x[0] = g[0] + RabbitRotl(g[7], 16) + RabbitRotl(g[6], 16);
  s.x[1] = g[1] + RabbitRotl(g[0], 8) + g[7];
  s.x[2] = g[2] + RabbitRotl(g[1], 16) + RabbitRotl(g[0], 16);
  s.x[3] = g[3] + RabbitRotl(g[2], 8) + g[1];
  s.x[4] = g[4] + RabbitRotl(g[3], 16) + RabbitRotl(g[2], 16);
  s.x[5] = g[5] + RabbitRotl(g[4], 8) + g[3];
  s.x[6] = g[6] + RabbitRotl(g[5], 16) + RabbitRotl(g[4], 16);
  s.x[7] = g[7] + RabbitRotl(g[6], 8) + g[5];
}

void Rabbit::Block() {
  Next(state_);
  const auto& x = state_.x;
  buf::PutLe32(block_.data(), x[0] ^ (x[5] >> 16) ^ (x[3] << 16));
  buf::PutLe32(block_.data() + 4, x[2] ^ (x[7] >> 16) ^ (x[5] << 16));
  buf::PutLe32(block_.data() + 8, x[4] ^ (x[1] >> 16) ^ (x[7] << 16));
  buf::PutLe32(block_.data() + 12, x[6] ^ (x[3] >> 16) ^ (x[1] << 16));
  used_ = 0;
}

void Rabbit::Xor(uint8_t* out, const uint8_t* in, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (used_ == block_.size()) Block();
    out[i] = in[i] ^ block_[used_++];
  }
}

namespace {

class Rabbit128Poly1305 final : public Aead {
 public:
  explicit Rabbit128Poly1305(std::span<const uint8_t, 16> key) : rabbit_(key) {}

  size_t NonceSize() const override { return 8; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    auto polyKey = Start(nonce);
    rabbit_.Xor(out, plaintext.data(), plaintext.size());
    Tag(polyKey, {out, plaintext.size()}, out + plaintext.size());
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t len = sealed.size() - kTagSize;
    auto polyKey = Start(nonce);
    uint8_t tag[kTagSize];
    Tag(polyKey, sealed.first(len), tag);
    if (sodium_memcmp(tag, sealed.data() + len, kTagSize) != 0) {
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    rabbit_.Xor(out, sealed.data(), len);
    return {};
  }

 private:
  // Restarts the keystream under `nonce` and takes the one-time key off its front.
  std::array<uint8_t, 32> Start(std::span<const uint8_t> nonce) {
    rabbit_.SetIv(nonce.first<8>());
    std::array<uint8_t, 32> polyKey{};
    rabbit_.Xor(polyKey.data(), polyKey.data(), polyKey.size());
    return polyKey;
  }

  static void Tag(std::array<uint8_t, 32>& polyKey, std::span<const uint8_t> ciphertext,
                  uint8_t* tag) {
    Rfc8439Tag(polyKey, ciphertext, tag);
    sodium_memzero(polyKey.data(), polyKey.size());
  }

  Rabbit rabbit_;
};

}  // namespace

Result<std::unique_ptr<Aead>> NewRabbit128Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(KeySizeError(16));
  if (!shadowsocks::SodiumReady()) return Fail(Error::New("libsodium: initialisation failed"));
  return std::unique_ptr<Aead>(new Rabbit128Poly1305(key.first<16>()));
}

}  // namespace tessik::shadowaead
