#pragma once
// ChaCha8-Poly1305, the AEAD of the primary server's "chacha8-ietf-poly1305": the IETF
// ChaCha20-Poly1305 construction (96-bit nonce, 32-bit block counter, the Poly1305 key from
// block 0, the text from block 1) on ChaCha with 8 rounds instead of 20. Neither OpenSSL nor
// libsodium has the reduced-round core, so it is here; Poly1305 is OpenSSL's.

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::listener::shadowsocks {

// The AEAD instance of a 32-byte key.
Result<std::unique_ptr<shadowaead::Aead>> NewChacha8Poly1305(std::span<const uint8_t> key);

namespace detail {
// One 64-byte ChaCha block of `rounds` rounds (for tests: 20 rounds is RFC 8439's).
void ChachaBlock(std::span<const uint8_t, 32> key, uint32_t counter,
                 std::span<const uint8_t, 12> nonce, int rounds, std::span<uint8_t, 64> out);
// The construction on ChaCha of `rounds` rounds (for tests against OpenSSL's 20 rounds).
Result<std::unique_ptr<shadowaead::Aead>> NewChachaPoly1305(std::span<const uint8_t> key,
                                                            int rounds);
}  // namespace detail

}  // namespace tessik::listener::shadowsocks
