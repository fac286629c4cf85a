#pragma once
// Frame headers of the WebSocket codec, shared by its two sources and their tests.
// Internal to transport/vmess.

#include <cstddef>
#include <cstdint>

namespace tessik::vmess {

// 2, 4 or 10 bytes for the length, plus 4 for a masking key.
size_t FrameHeaderSize(size_t length, bool masked);
// Writes a final frame's header (FIN set) with `opcode` at `out` (room for 14 bytes); the key's
// least significant byte goes first. Returns its size.
size_t WriteFrameHeader(uint8_t* out, uint8_t opcode, size_t length, bool masked, uint32_t maskKey);

}  // namespace tessik::vmess
