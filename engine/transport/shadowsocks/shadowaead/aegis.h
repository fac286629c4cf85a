#pragma once
// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce) of the CFRG AEGIS
// draft, with 128-bit tags and no associated data, as the Shadowsocks AEAD framing uses them.
// The state update is the AES round function; it runs on the processor's AES instructions,
// and a processor without them fails construction.

#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

Result<std::unique_ptr<Aead>> NewAegis128L(std::span<const uint8_t> key);
Result<std::unique_ptr<Aead>> NewAegis256(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
