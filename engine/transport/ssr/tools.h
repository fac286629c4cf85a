#pragma once
// What the ShadowsocksR protocols and obfuscations share: one-shot digests and keyed digests,
// the checksums of their records, the random sources, and xorshift128+, the generator both
// ends seed with the same bytes to agree on padding sizes and places. Its seeding and
// stepping are part of the wire format. Nothing here keeps state of its own.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::ssr::tools {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);

// CRC-32 (IEEE, as zlib) and Adler-32 (RFC 1950).
uint32_t Crc32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

// Fills `out` from the cryptographic random source (the bytes that go on the wire as noise).
void SecureRandom(std::span<uint8_t> out);
// A uniform number in [0, bound) from a fast per-thread generator (sizes and choices only);
// 0 when `bound` is 0.
uint64_t FastRandom(uint64_t bound);
// A uniform number in [0, 1) with 53-bit precision from the same generator.
double FastRandomUnit();

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline void PutLE16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutBE16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline uint32_t LE16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t BE16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]);
}
inline uint32_t LE32(const uint8_t* p) {
  return LE16(p) | LE16(p + 2) << 16;
}
inline void Append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Appends `n` bytes from the cryptographic random source.
void AppendRandom(Bytes& out, size_t n);

// Decoded bytes waiting for the reader, taken from the front.
class Pending {
 public:
  bool Empty() const { return at_ == bytes_.size(); }
  Bytes& Storage() { return bytes_; }
  // Copies what fits into `out` and drops it; an emptied buffer lets its storage go.
  size_t Drain(std::span<uint8_t> out);

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// A wrapper that frames what passes: the buffer forms go through its own Read and Write, never
// straight to the stream below.
class LayerConn : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
};

// xorshift128+ with the shift triple 23, 17, 26.
struct XorShift128Plus {
  std::array<uint64_t, 2> s{};

  uint64_t Next();
  // The state from the first 16 bytes of `seed` (at least 16), little-endian words.
  void InitFromBin(std::span<const uint8_t> seed);
  // As InitFromBin with the seed's first two bytes replaced by `length` (16 bits,
  // little-endian), then four outputs dropped.
  void InitFromBinAndLength(std::span<const uint8_t> seed, size_t length);
};

}  // namespace tessik::ssr::tools
