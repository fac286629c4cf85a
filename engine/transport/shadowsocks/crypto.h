#pragma once
// What the Shadowsocks ciphers share: the random source, MD5, HKDF-SHA1, the little-endian
// nonce counter, and the errors these produce. OpenSSL stays in
// the source file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tessik::shadowsocks {

// libsodium set up for use (once per process); false when it cannot run here.
bool SodiumReady();

// Fills `out` from the cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// MD5 of the parts, concatenated.
std::array<uint8_t, 16> Md5(std::initializer_list<std::span<const uint8_t>> parts);

// HKDF (RFC 5869) with SHA-1: `out.size()` bytes from the input key, salt and info.
Status HkdfSha1(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                std::string_view info);

// Adds one to `nonce` read as a little-endian number; all ones wraps to all zeros.
inline void IncrementNonce(std::span<uint8_t> nonce) {
  for (uint8_t& b : nonce) {
    if (++b != 0) break;
  }
}

// An AEAD open that failed: wrong key, or sealed bytes changed on the way.
const Error& ErrMessageAuthentication();
// The newest OpenSSL error as text, or `fallback` when the queue is empty; empties the queue.
Error OpenSslError(std::string_view fallback);

}  // namespace tessik::shadowsocks
