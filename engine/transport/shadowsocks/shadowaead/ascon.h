#pragma once
// Ascon-128 and Ascon-128a of Ascon v1.2 (the submission's version, not the later NIST
// variant): 16-byte key, nonce and tag, no associated data, as the Shadowsocks AEAD framing
// uses them.

#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

Result<std::unique_ptr<Aead>> NewAscon128(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewAscon128a(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
