#pragma once
// The byte order of the 2022 headers (big-endian lengths, timestamps and ids), shared by the
// stream and the datagram codecs.

#include <cstddef>
#include <cstdint>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace tessik::ss2022::wire {

inline constexpr size_t kTag = shadowaead::kTagSize;

inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace tessik::ss2022::wire
