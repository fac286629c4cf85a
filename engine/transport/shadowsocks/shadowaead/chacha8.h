#pragma once
// ChaCha8-Poly1305 and XChaCha8-Poly1305: the constructions of RFC 8439 and of XChaCha20-
// Poly1305 with the 8-round ChaCha core (HChaCha included). Neither OpenSSL nor libsodium has
// the reduced-round core, so it is written here; Poly1305 is libsodium's.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

// The keystream block `counter` of ChaCha with `rounds` rounds (8 or 20), key and 12-byte
// nonce (RFC 8439's layout).
std::array<uint8_t, 64> ChachaBlock(std::span<const uint8_t, 32> key, uint32_t counter,
                                    std::span<const uint8_t, 12> nonce, int rounds);
// HChaCha with `rounds` rounds: the 32-byte subkey of key and a 16-byte nonce.
std::array<uint8_t, 32> HChacha(std::span<const uint8_t, 32> key,
                                std::span<const uint8_t, 16> nonce, int rounds);

// RFC 8439's Poly1305 tag under the one-time key `polyKey` over `ciphertext` with no
// associated data: the ciphertext padded to 16 bytes, then both lengths as 64-bit
// little-endian numbers. Writes 16 bytes to `tag`.
void Rfc8439Tag(std::span<const uint8_t, 32> polyKey, std::span<const uint8_t> ciphertext,
                uint8_t* tag);

Result<std::unique_ptr<Aead>> NewChacha8Poly1305(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewXChacha8Poly1305(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
