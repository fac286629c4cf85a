#pragma once
// The Shadowsocks stream-cipher datagram: [IV, fresh per datagram][payload XORed with the
// keystream of that IV]. Nothing detects a changed datagram.

#include <memory>
#include <span>

#include "common/net/conn.h"
#include "transport/shadowsocks/packet_conn.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace tessik::shadowstream {

// Encrypts `plaintext` into `dst` behind a random IV; gives the datagram (a prefix of `dst`).
// A `dst` too small is ErrShortBuffer().
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& method);
// Decrypts the payload in place; gives it (the datagram behind the IV). Shorter than the IV:
// ErrShortPacket().
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> datagram, const Cipher& method);

// Any buffer takes a received datagram.
inline size_t MinPacketBuffer(const Cipher&) {
  return 0;
}

// Encrypts every datagram sent and decrypts every datagram received; shares the method
// object. The largest payload is 65536 - IVSize() bytes.
using PacketConn = shadowsocks::MethodPacketConn<Cipher>;

}  // namespace tessik::shadowstream
