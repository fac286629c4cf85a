#pragma once
// The AEAD methods of the client's and the primary server's method table that the cipher
// picker does not offer, by their exact lower-case names: "chacha8-ietf-poly1305" (ChaCha8-
// Poly1305), "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "ascon128",
// "ascon128a", "lea-128/192/256-gcm" and "rabbit128-poly1305". The classic framing of every
// AEAD method (salt as long as the key, HKDF-SHA1 "ss-subkey"), the key from the password by Kdf.

#include <memory>
#include <string_view>

#include "transport/shadowsocks/core/cipher.h"

namespace tessik::shadowsocks::core {

bool IsExtraAead(std::string_view name);
// The cipher of one of those names; "unknown method: <name>" for another.
Result<std::shared_ptr<const Cipher>> PickExtraAead(std::string_view name,
                                                    std::string_view password);

}  // namespace tessik::shadowsocks::core
