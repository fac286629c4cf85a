#pragma once
// The Shadowsocks AEAD datagram: [salt, fresh per datagram][payload sealed with the all-zero
// nonce, P + 16]. This layer adds only salt and tag; callers put the destination address in
// the payload themselves.

#include <memory>
#include <span>

#include "common/net/conn.h"
#include "transport/shadowsocks/packet_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::shadowaead {

// Seals `plaintext` into `dst` (which may hold the plaintext right behind the salt's room);
// gives the datagram, a prefix of `dst`. A `dst` too small is ErrShortBuffer().
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& method);
// Opens `packet` into `dst` (which may be the packet's own bytes behind the salt); gives the
// plaintext, a prefix of `dst`. Too short for salt and tag: ErrShortPacket().
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet,
                                  const Cipher& method);

// Opens `datagram` in place: the plaintext lands behind the salt, in the datagram's own bytes.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> datagram, const Cipher& method);
// A received datagram needs room for at least the salt.
inline size_t MinPacketBuffer(const Cipher& method) {
  return method.SaltSize();
}

// Encrypts every datagram sent and decrypts every datagram received; shares the method
// object. The largest payload is 65536 - SaltSize() - 16 bytes.
using PacketConn = shadowsocks::MethodPacketConn<Cipher>;

}  // namespace tessik::shadowaead
