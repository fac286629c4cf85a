#include "transport/shadowsocks/shadowaead/chacha8.h"

#include <sodium.h>

#include <cstring>

#include "common/buf/little_endian.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

namespace {

using buf::Le32;
using buf::PutLe32;

constexpr int kChacha8Rounds = 8;

inline uint32_t Rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

inline void QuarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

std::array<uint32_t, 16> InitialState(std::span<const uint8_t, 32> key,
                                      std::span<const uint8_t, 16> tail) {
  std::array<uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = Le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = Le32(tail.data() + 4 * i);
  return s;
}

void Rounds(std::array<uint32_t, 16>& x, int rounds) {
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
}

// XORs the keystream from block `counter` on over `data`.
void XorKeystream(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                  uint32_t counter, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    auto block = ChachaBlock(key, counter++, nonce, kChacha8Rounds);
    const size_t take = n < 64 ? n : 64;
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ block[i];
    out += take;
    in += take;
    n -= take;
  }
}

// The tag under the one-time key of keystream block 0.
void Tag(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
         std::span<const uint8_t> ciphertext, uint8_t* tag) {
  auto polyKey = ChachaBlock(key, 0, nonce, kChacha8Rounds);
  Rfc8439Tag(std::span(polyKey).first<32>(), ciphertext, tag);
  sodium_memzero(polyKey.data(), polyKey.size());
}

class Chacha8Aead final : public Aead {
 public:
  Chacha8Aead(std::span<const uint8_t> key, bool extended) : extended_(extended) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~Chacha8Aead() override { sodium_memzero(key_.data(), key_.size()); }

  size_t NonceSize() const override { return extended_ ? 24 : 12; }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext) override {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> ietf;
    Prepare(nonce, key, ietf);
    XorKeystream(key, ietf, 1, out, plaintext.data(), plaintext.size());
    Tag(key, ietf, {out, plaintext.size()}, out + plaintext.size());
    sodium_memzero(key.data(), key.size());
    return {};
  }

  Status Open(uint8_t* out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTagSize) return Fail(shadowsocks::ErrMessageAuthentication());
    const size_t len = sealed.size() - kTagSize;
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> ietf;
    Prepare(nonce, key, ietf);
    uint8_t tag[kTagSize];
    Tag(key, ietf, sealed.first(len), tag);
    if (sodium_memcmp(tag, sealed.data() + len, kTagSize) != 0) {
      sodium_memzero(key.data(), key.size());
      return Fail(shadowsocks::ErrMessageAuthentication());
    }
    XorKeystream(key, ietf, 1, out, sealed.data(), len);
    sodium_memzero(key.data(), key.size());
    return {};
  }

 private:
  void Prepare(std::span<const uint8_t> nonce, std::array<uint8_t, 32>& key,
               std::array<uint8_t, 12>& ietf) const {
    if (!extended_) {
      key = key_;
      std::memcpy(ietf.data(), nonce.data(), 12);
      return;
    }
    key = HChacha(key_, nonce.first<16>(), kChacha8Rounds);
    std::memset(ietf.data(), 0, 4);
    std::memcpy(ietf.data() + 4, nonce.data() + 16, 8);
  }

  std::array<uint8_t, 32> key_{};
  bool extended_;
};

}  // namespace

std::array<uint8_t, 64> ChachaBlock(std::span<const uint8_t, 32> key, uint32_t counter,
                                    std::span<const uint8_t, 12> nonce, int rounds) {
  std::array<uint8_t, 16> tail{};
  PutLe32(tail.data(), counter);
  std::memcpy(tail.data() + 4, nonce.data(), 12);
  auto s = InitialState(key, tail);
  auto x = s;
  Rounds(x, rounds);
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) PutLe32(out.data() + 4 * i, x[i] + s[i]);
  return out;
}

void Rfc8439Tag(std::span<const uint8_t, 32> polyKey, std::span<const uint8_t> ciphertext,
                uint8_t* tag) {
  crypto_onetimeauth_poly1305_state state;
  crypto_onetimeauth_poly1305_init(&state, polyKey.data());
  static const uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_update(&state, ciphertext.data(), ciphertext.size());
  if (ciphertext.size() % 16 != 0) {
    crypto_onetimeauth_poly1305_update(&state, zeros, 16 - ciphertext.size() % 16);
  }
  uint8_t lengths[16] = {};
  const uint64_t len = ciphertext.size();
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(len >> (8 * i));
  crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(&state, tag);
  sodium_memzero(&state, sizeof state);
}

std::array<uint8_t, 32> HChacha(std::span<const uint8_t, 32> key,
                                std::span<const uint8_t, 16> nonce, int rounds) {
  auto x = InitialState(key, nonce);
  Rounds(x, rounds);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    PutLe32(out.data() + 4 * i, x[i]);
    PutLe32(out.data() + 16 + 4 * i, x[12 + i]);
  }
  return out;
}

Result<std::unique_ptr<Aead>> NewChacha8Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (!shadowsocks::SodiumReady()) return Fail(Error::New("libsodium: initialisation failed"));
  return std::unique_ptr<Aead>(new Chacha8Aead(key, false));
}

Result<std::unique_ptr<Aead>> NewXChacha8Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (!shadowsocks::SodiumReady()) return Fail(Error::New("libsodium: initialisation failed"));
  return std::unique_ptr<Aead>(new Chacha8Aead(key, true));
}

}  // namespace tessik::shadowaead
