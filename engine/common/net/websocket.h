#pragma once
// The two WebSocket primitives (RFC 6455) that the transports and the REST controller share:
// payload masking and the Sec-WebSocket-Accept value. Stateless; callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessik::net {

// XORs payload[i] with byte (i mod 4) of `key`, byte 0 being the least significant byte, in
// place. With the four masking-key octets of a frame header loaded little-endian into `key`
// this is the frame masking of RFC 6455; masking twice restores the payload.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);
// The same masking from `from` into `to` (room for from.size() bytes; may be from itself): a
// frame's copy and its masking in one pass.
void MaskWebSocketCopy(uint32_t key, std::span<const uint8_t> from, uint8_t* to);

// The Sec-WebSocket-Accept value (28 characters) for a Sec-WebSocket-Key: Base64 of the SHA-1
// of the key's first 24 bytes (zero-padded when shorter) followed by the RFC 6455 GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace tessik::net
