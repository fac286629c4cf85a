#pragma once
// AES-GCM-SIV (RFC 8452) with 128- or 256-bit keys, 12-byte nonces and no associated data, as
// the Shadowsocks AEAD framing uses it. OpenSSL 3.0 has no GCM-SIV: POLYVAL and the
// little-endian counter mode are written here over OpenSSL's AES block function.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

// POLYVAL of RFC 8452 over whole 16-byte blocks (callers pad), with the hash key `h`.
std::array<uint8_t, 16> Polyval(std::span<const uint8_t, 16> h, std::span<const uint8_t> blocks);

Result<std::unique_ptr<Aead>> NewAesGcmSiv(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
