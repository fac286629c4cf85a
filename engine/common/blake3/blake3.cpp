#include "common/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace tessik::blake3 {

namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                  1, 11, 12, 5,  9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

inline uint32_t Rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline void G(std::array<uint32_t, 16>& s, size_t a, size_t b, size_t c, size_t d, uint32_t x,
              uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& blockWords, uint64_t counter,
                                  uint32_t blockLen, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0],
                                cv[1],
                                cv[2],
                                cv[3],
                                cv[4],
                                cv[5],
                                cv[6],
                                cv[7],
                                kIV[0],
                                kIV[1],
                                kIV[2],
                                kIV[3],
                                static_cast<uint32_t>(counter),
                                static_cast<uint32_t>(counter >> 32),
                                blockLen,
                                flags};
  std::array<uint32_t, 16> m = blockWords;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      std::array<uint32_t, 16> permuted;
      for (size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<uint32_t, 16> Words(const uint8_t* block) {
  std::array<uint32_t, 16> words;
  for (size_t i = 0; i < 16; ++i) {
    words[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
               uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  return words;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& words) {
  std::array<uint32_t, 8> cv;
  std::copy_n(words.begin(), 8, cv.begin());
  return cv;
}

std::array<uint32_t, 8> KeyWords(std::span<const uint8_t, kKeyLen> key) {
  std::array<uint8_t, kBlockLen> block{};
  std::memcpy(block.data(), key.data(), kKeyLen);
  return First8(Words(block.data()));
}

}  // namespace

// What a chunk or a parent node would produce: compressed as the root, it yields the output
// (any number of 64-byte blocks, by counter); compressed otherwise, a chaining value.
struct Hasher::Output {
  std::array<uint32_t, 8> cv;
  std::array<uint32_t, 16> block;
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  std::array<uint32_t, 8> ChainingValue() const {
    return First8(Compress(cv, block, counter, blockLen, flags));
  }

  void Root(std::span<uint8_t> out) const {
    uint64_t blockCounter = 0;
    size_t done = 0;
    while (done < out.size()) {
      const auto words = Compress(cv, block, blockCounter++, blockLen, flags | kRoot);
      for (size_t i = 0; i < 16 && done < out.size(); ++i) {
        for (int byte = 0; byte < 4 && done < out.size(); ++byte) {
          out[done++] = static_cast<uint8_t>(words[i] >> (8 * byte));
        }
      }
    }
  }
};

Hasher::Output Hasher::ParentOutput(const std::array<uint32_t, 8>& left,
                                    const std::array<uint32_t, 8>& right,
                                    const std::array<uint32_t, 8>& key, uint32_t flags) {
  std::array<uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {key, block, 0, kBlockLen, flags | kParent};
}

Hasher::Chunk Hasher::NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter,
                               uint32_t flags) {
  Chunk chunk;
  chunk.cv = key;
  chunk.counter = counter;
  chunk.flags = flags;
  return chunk;
}

void Hasher::ChunkUpdate(Chunk& chunk, std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full block is compressed only once more input shows it is not the chunk's last.
    if (chunk.blockLen == kBlockLen) {
      const uint32_t start = chunk.blocksCompressed == 0 ? kChunkStart : 0;
      chunk.cv = First8(Compress(chunk.cv, Words(chunk.block.data()), chunk.counter, kBlockLen,
                                 chunk.flags | start));
      ++chunk.blocksCompressed;
      chunk.block.fill(0);
      chunk.blockLen = 0;
    }
    const size_t take = std::min(kBlockLen - chunk.blockLen, input.size());
    std::memcpy(chunk.block.data() + chunk.blockLen, input.data(), take);
    chunk.blockLen = static_cast<uint8_t>(chunk.blockLen + take);
    input = input.subspan(take);
  }
}

Hasher::Output Hasher::ChunkOutput(const Chunk& chunk) {
  const uint32_t start = chunk.blocksCompressed == 0 ? kChunkStart : 0;
  return {chunk.cv, Words(chunk.block.data()), chunk.counter, chunk.blockLen,
          chunk.flags | start | kChunkEnd};
}

Hasher::Hasher(const std::array<uint32_t, 8>& key, uint32_t flags)
    : key_(key), flags_(flags), chunk_(NewChunk(key, 0, flags)) {}

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher Hasher::Keyed(std::span<const uint8_t, kKeyLen> key) {
  return Hasher(KeyWords(key), kKeyedHash);
}

Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher contextHasher(kIV, kDeriveKeyContext);
  contextHasher.Update(context);
  std::array<uint8_t, kKeyLen> contextKey;
  contextHasher.Finalize(contextKey);
  return Hasher(KeyWords(contextKey), kDeriveKeyMaterial);
}

void Hasher::PushCv(std::array<uint32_t, 8> cv, uint64_t totalChunks) {
  // Each trailing zero bit of the chunk count closes one subtree: merge it with its left
  // sibling from the stack before pushing.
  while ((totalChunks & 1) == 0) {
    cv = ParentOutput(stack_[--stackLen_], cv, key_, flags_).ChainingValue();
    totalChunks >>= 1;
  }
  stack_[stackLen_++] = cv;
}

void Hasher::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is finished only once more input shows it is not the last.
    if (chunk_.Len() == kChunkLen) {
      const auto cv = ChunkOutput(chunk_).ChainingValue();
      const uint64_t totalChunks = chunk_.counter + 1;
      PushCv(cv, totalChunks);
      chunk_ = NewChunk(key_, totalChunks, flags_);
    }
    const size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    ChunkUpdate(chunk_, input.first(take));
    input = input.subspan(take);
  }
}

void Hasher::Update(std::string_view input) {
  Update(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Hasher::Finalize(std::span<uint8_t> out) const {
  Output output = ChunkOutput(chunk_);
  for (size_t i = stackLen_; i-- > 0;) {
    output = ParentOutput(stack_[i], output.ChainingValue(), key_, flags_);
  }
  output.Root(out);
}

std::array<uint8_t, kOutLen> Sum256(std::span<const uint8_t> input) {
  Hasher hasher;
  hasher.Update(input);
  std::array<uint8_t, kOutLen> out;
  hasher.Finalize(out);
  return out;
}

std::array<uint8_t, kOutLen> KeyedSum256(std::span<const uint8_t, kKeyLen> key,
                                         std::span<const uint8_t> input) {
  Hasher hasher = Hasher::Keyed(key);
  hasher.Update(input);
  std::array<uint8_t, kOutLen> out;
  hasher.Finalize(out);
  return out;
}

void DeriveKey(std::string_view context, std::span<const uint8_t> material,
               std::span<uint8_t> out) {
  Hasher hasher = Hasher::DeriveKey(context);
  hasher.Update(material);
  hasher.Finalize(out);
}

}  // namespace tessik::blake3
