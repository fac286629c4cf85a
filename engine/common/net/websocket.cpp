#include "common/net/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tessik::net {

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Bytes in memory order b0 b1 b2 b3 must meet key bytes k0 k1 k2 k3 (k0 least significant);
// a native-endian load of the payload matches the key as it is on little-endian machines and
// byte-swapped on big-endian ones.
inline uint64_t WideKey(uint32_t key) {
  uint32_t k = key;
  if constexpr (std::endian::native == std::endian::big) k = std::byteswap(k);
  return (static_cast<uint64_t>(k) << 32) | k;
}

template <size_t Words>
inline void XorWords(const uint8_t* from, uint8_t* to, uint64_t key) {
  // memcpy keeps unaligned payloads legal; the compiler turns these into plain (vector) loads.
  uint64_t words[Words];
  std::memcpy(words, from, sizeof(words));
  for (size_t i = 0; i < Words; ++i) words[i] ^= key;
  std::memcpy(to, words, sizeof(words));
}

}  // namespace

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  MaskWebSocketCopy(key, payload, payload.data());
}

void MaskWebSocketCopy(uint32_t key, std::span<const uint8_t> from, uint8_t* to) {
  const uint8_t* p = from.data();
  uint8_t* q = to;
  size_t n = from.size();
  const uint64_t wide = WideKey(key);
  // Every stride is a multiple of 4 bytes, so the key phase never shifts between them.
  while (n >= 128) {
    XorWords<16>(p, q, wide);
    p += 128;
    q += 128;
    n -= 128;
  }
  if (n >= 64) {
    XorWords<8>(p, q, wide);
    p += 64;
    q += 64;
    n -= 64;
  }
  if (n >= 32) {
    XorWords<4>(p, q, wide);
    p += 32;
    q += 32;
    n -= 32;
  }
  if (n >= 16) {
    XorWords<2>(p, q, wide);
    p += 16;
    q += 16;
    n -= 16;
  }
  if (n >= 8) {
    XorWords<1>(p, q, wide);
    p += 8;
    q += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    word ^= static_cast<uint32_t>(wide);
    std::memcpy(q, &word, 4);
    p += 4;
    q += 4;
    n -= 4;
  }
  uint32_t k = key;
  for (size_t i = 0; i < n; ++i) {
    q[i] = p[i] ^ static_cast<uint8_t>(k);
    k = std::rotr(k, 8);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  std::array<uint8_t, 24 + kWebSocketGuid.size()> input{};
  std::memcpy(input.data(), key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(input.data() + 24, kWebSocketGuid.data(), kWebSocketGuid.size());

  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);

  // 20 digest bytes encode to 28 Base64 characters plus the terminating zero.
  std::array<unsigned char, 32> encoded{};
  int len = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(len));
}

}  // namespace tessik::net
