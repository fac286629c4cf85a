#pragma once
// Rabbit (RFC 4503) and the AEAD "rabbit128-poly1305" made of it: a 16-byte key, the 8-byte
// IV as nonce, and a 16-byte Poly1305 tag. As ChaCha20-Poly1305 (RFC 8439) takes its one-time
// Poly1305 key from the keystream's first 32 bytes, so does this construction, and it encrypts
// with the keystream that follows them (Rabbit's blocks are 16 bytes: none is cut). The tag
// covers the ciphertext laid out as RFC 8439 lays it out (no associated data here: the
// ciphertext padded to 16 bytes, then both lengths as 64-bit little-endian numbers). No
// library in reach has Rabbit, so it is written here; Poly1305 is libsodium's.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

// Rabbit's state with its keystream position. Bytes go out in the order of RFC 4503's
// little-endian 16-bit word extraction: the RFC prints keys, IVs and blocks as 128-, 64- and
// 128-bit numbers, most significant byte first, the reverse of the byte order here.
class Rabbit {
 public:
  explicit Rabbit(std::span<const uint8_t, 16> key);
  ~Rabbit();
  // Restarts from the key's state under `iv`.
  void SetIv(std::span<const uint8_t, 8> iv);
  // XORs the next keystream bytes over `in` into `out` (which may be `in`).
  void Xor(uint8_t* out, const uint8_t* in, size_t n);

 private:
  struct State {
    std::array<uint32_t, 8> x{};
    std::array<uint32_t, 8> c{};
    uint32_t carry = 0;
  };
  static void Next(State& s);
  void Block();

  State master_;  // after the key set-up
  State state_;
  std::array<uint8_t, 16> block_{};
  size_t used_ = 16;  // bytes of block_ already given out
};

Result<std::unique_ptr<Aead>> NewRabbit128Poly1305(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
