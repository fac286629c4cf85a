#pragma once
// LEA-128, LEA-192 and LEA-256 (the block cipher of KS X 3246) in GCM (NIST SP 800-38D) with
// 12-byte nonces, 16-byte tags and no associated data, as the Shadowsocks AEAD framing uses
// them. The GCM layer takes any 16-byte block function, so it is checked with AES against
// OpenSSL's AES-GCM.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

// One 16-byte block encrypted under a fixed key.
using BlockFunction = std::function<void(const uint8_t* in, uint8_t* out)>;

// LEA's encryption of one block under a 16, 24 or 32-byte key.
Result<BlockFunction> NewLeaBlock(std::span<const uint8_t> key);
// GCM over `block`.
std::unique_ptr<Aead> NewGcm(BlockFunction block);

Result<std::unique_ptr<Aead>> NewLeaGcm(std::span<const uint8_t> key);

}  // namespace tessik::shadowaead
