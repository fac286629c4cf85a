#pragma once
// BLAKE3 in its three modes (hash, keyed hash, key derivation), with output of any length.
// Shadowsocks 2022 derives its session keys with it, VLESS encryption its record keys and
// TUIC v4 its token digest; none of them hashes much, so this is the portable form without
// SIMD, one chunk at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessik::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

// An incremental hasher. Finalize does not change its state: more input may follow, and
// Finalize may be called again.
class Hasher {
 public:
  // The plain hash.
  Hasher();
  static Hasher Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context string names the purpose; the key material goes to Update.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> input);
  void Update(std::string_view input);
  // Fills out, of any length (the extendable output).
  void Finalize(std::span<uint8_t> out) const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv{};
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return size_t{blocksCompressed} * kBlockLen + blockLen; }
  };
  struct Output;

  Hasher(const std::array<uint32_t, 8>& key, uint32_t flags);
  static Chunk NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags);
  static void ChunkUpdate(Chunk& chunk, std::span<const uint8_t> input);
  static Output ChunkOutput(const Chunk& chunk);
  static Output ParentOutput(const std::array<uint32_t, 8>& left,
                             const std::array<uint32_t, 8>& right,
                             const std::array<uint32_t, 8>& key, uint32_t flags);
  void PushCv(std::array<uint32_t, 8> cv, uint64_t totalChunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  // One chaining value per level of the tree; 54 levels hold 2^54 chunks, past any input here.
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  uint8_t stackLen_ = 0;
};

std::array<uint8_t, kOutLen> Sum256(std::span<const uint8_t> input);
std::array<uint8_t, kOutLen> KeyedSum256(std::span<const uint8_t, kKeyLen> key,
                                         std::span<const uint8_t> input);
// Derives out.size() bytes from the key material under the context string.
void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace tessik::blake3
