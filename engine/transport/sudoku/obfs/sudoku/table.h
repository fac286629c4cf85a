#pragma once
// The Sudoku tables: a key shuffles the 288 valid 4x4 grids, the first 256 of which stand for
// the byte values; a byte travels as four hints (digit, position) that pin its grid down among
// all 288, each hint written as one wire byte through a byte layout ("ascii", "entropy" or a
// custom bit pattern) that also supplies the padding bytes readers skip.
// A built Table is immutable and shared read-only by every connection of its configuration.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::sudoku {

// 16 cells, row-major, digits 1 to 4.
using Grid = std::array<uint8_t, 16>;

struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};
  // For the packed reader: each byte's group value shifted to its place among four groups
  // (first group highest), or bit 31 for a byte that is no group, so OR-ing four lookups gives
  // three bytes and one test of bit 31 tells whether all four were groups.
  std::array<std::array<uint32_t, 256>, 4> groupLanes{};
  // For the packed writer: the two group bytes of each 12-bit value, first group in the low
  // byte (so a little-endian store puts them in wire order).
  std::array<uint16_t, 4096> encodePair{};
};

// Four hint bytes, ascending position order.
using Encoding = std::array<uint8_t, 4>;

class Table {
 public:
  // For each byte value its encodings (12 or 128).
  std::array<std::vector<Encoding>, 256> EncodeTable;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  std::shared_ptr<const ByteLayout> layout;
  uint32_t hint = 0;

  // The byte value of four hints in any order, or -1 when no byte has them. Four cells of
  // distinct positions name a byte when exactly one of the 288 grids has them and the key chose
  // that grid. Each hint's cell is a bit pattern (a position bit, the digit in that position's
  // two bits), so OR-ing the four gives one key whatever their order, and a repeated position
  // leaves three position bits, which no identifying set has. The key's grid is one probe of a
  // perfect hash over every identifying set: a handful of operations without branches, where a
  // search of the grids would cost tens. Inline: the hint reader calls it for every payload
  // byte.
  int DecodeHints(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    const uint64_t key = hintKey_[a] | hintKey_[b] | hintKey_[c] | hintKey_[d];
    return gridValue_[gridIndex_->Find(key)];
  }
  // DecodeHints in two steps, for readers that look many sets up at once: the slot a set's
  // key names (arithmetic and small tables only), then the byte value there (the one load
  // from the large table, so a reader can have many of them in flight).
  uint64_t HintSetKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    return hintKey_[a] | hintKey_[b] | hintKey_[c] | hintKey_[d];
  }
  uint32_t SlotOf(uint64_t key) const { return gridIndex_->SlotOf(key); }
  int ValueAt(uint64_t key, uint32_t slot) const {
    return gridValue_[gridIndex_->GridAt(key, slot)];
  }
  // The byte value of a hint-set key (packHintsToKey), or -1 when no byte has it.
  int Decode(uint32_t key) const {
    return DecodeHints(uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key));
  }
  // Number of hint-set keys known (the entries of the decode map).
  size_t DecodeMapSize() const { return decodeCount_; }
  // The table of the other direction; this table when both directions share one layout.
  const Table& opposite() const { return opposite_ != nullptr ? *opposite_ : *this; }

 private:
  friend Result<std::shared_ptr<Table>> NewTableWithCustom(std::string_view key,
                                                           std::string_view mode,
                                                           std::string_view customPattern);
  friend Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key,
                                                                std::string_view mode,
                                                                std::string_view pattern);

  // Every identifying set's cell key (see DecodeHints) mapped to its grid, the same for every
  // key and layout: a displacement per bucket and a slot per key (hash and displace), so a key
  // finds its one candidate slot in two loads and the slot's stored key confirms it.
  struct GridIndex {
    static constexpr int kBucketBits = 13;
    static constexpr int kSlotBits = 15;
    static constexpr uint16_t kNoGrid = 288;
    // A key field no cell key can have (it names all 16 positions).
    static constexpr uint64_t kEmptySlot = (~uint64_t{0} << 16) | kNoGrid;
    uint64_t multiplier = 0;
    std::array<uint16_t, size_t{1} << kBucketBits> displacement{};
    // Cell key << 16 | grid.
    std::array<uint64_t, size_t{1} << kSlotBits> slots{};
    // The grid of a key, or kNoGrid.
    uint16_t Find(uint64_t key) const { return GridAt(key, SlotOf(key)); }
    uint32_t SlotOf(uint64_t key) const {
      const uint64_t h = key * multiplier;
      return static_cast<uint32_t>(
          ((h >> (64 - kBucketBits - kSlotBits)) ^ displacement[h >> (64 - kBucketBits)]) &
          ((size_t{1} << kSlotBits) - 1));
    }
    uint16_t GridAt(uint64_t key, uint32_t slot) const {
      const uint64_t e = slots[slot];
      return (e >> 16) == key ? static_cast<uint16_t>(e) : kNoGrid;
    }
  };
  static const GridIndex& gridIndex();

  const GridIndex* gridIndex_ = &gridIndex();
  std::array<uint64_t, 256> hintKey_{};   // each hint byte's cell key in this layout, else 0
  std::array<int16_t, 289> gridValue_{};  // the byte each grid stands for, or -1 (and kNoGrid)
  size_t decodeCount_ = 0;
  const Table* opposite_ = nullptr;
  // The uplink table owns the downlink table; the downlink only points back.
  std::shared_ptr<Table> ownedOpposite_;

 public:
  // EncodeTable in the form the vector hint writers take it from: its 90 KiB, picked from at
  // random, kept missing the first-level cache, while these 10 KiB (with the shared sets) stay
  // in it. Each byte value's hint byte at every position, and where its grid's identifying
  // position sets lie in PositionSets(): an encoding is the row's bytes at one set's four
  // positions, in EncodeTable's order.
  struct SetSpan {
    uint16_t first = 0;
    uint16_t count = 0;
  };
  alignas(16) std::array<std::array<uint8_t, 16>, 256> HintRow{};
  std::array<SetSpan, 256> EncodingSets{};
  // The identifying position sets of every grid, each grid's in ascending order, the twelve
  // distinct lists once: four ascending positions a set, one a byte, the first lowest. The same
  // for every key and layout.
  static const std::vector<uint32_t>& PositionSets();
};

struct ASCIIModes {
  std::string up;
  std::string down;
};

Result<ASCIIModes> ParseASCIIMode(std::string_view mode);
Result<std::string> NormalizeASCIIMode(std::string_view mode);
// The uplink table; its opposite() is the downlink table.
Result<std::shared_ptr<Table>> NewTableWithCustom(std::string_view key, std::string_view mode,
                                                  std::string_view customPattern);
Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern);
Result<std::shared_ptr<const ByteLayout>> resolveLayout(std::string_view mode,
                                                        std::string_view customPattern);
const std::vector<Grid>& GenerateAllGrids();
// The four hint bytes sorted, big-endian: the key must not depend on arrival order. A sorting
// network of five compare-exchanges written as min/max, so it compiles without branches (the
// order is random, so a branch would miss half the time); inline for the hint reader.
inline uint32_t packHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  auto cx = [](uint32_t& x, uint32_t& y) {
    const uint32_t lo = std::min(x, y), hi = std::max(x, y);
    x = lo;
    y = hi;
  };
  uint32_t w = a, x = b, y = c, z = d;
  cx(w, x);
  cx(y, z);
  cx(w, y);
  cx(x, z);
  cx(x, y);
  return (w << 24) | (x << 16) | (y << 8) | z;
}
uint32_t tableHintFingerprint(std::string_view key, std::string_view canonicalMode,
                              std::string_view upPattern, std::string_view downPattern);

// The table shuffle generator: additive lagged Fibonacci (607/273) seeded by Park-Miller.
// Both peers reproduce it bit for bit.
class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  uint64_t Uint64();
  int64_t Int63() { return static_cast<int64_t>(Uint64() & 0x7fffffffffffffffULL); }
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  // In 0 ... n-1, 0 < n < 2^31 (Lemire's bounded draw).
  uint32_t Bounded(uint32_t n);
  template <typename T>
  void Shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i-- > 1;) {
      std::swap(items[i], items[Bounded(static_cast<uint32_t>(i + 1))]);
    }
  }

 private:
  std::array<int64_t, 607> vec_{};
  int tap_ = 0;
  int feed_ = 334;
};

// What the stream layers draw their choices from.
class randomSource {
 public:
  virtual ~randomSource() = default;
  virtual int Intn(int n) = 0;
  virtual uint32_t Uint32() = 0;
  virtual uint64_t Uint64() = 0;
};

// The per-connection source (SplitMix64); its output is not part of the wire format.
class sudokuRand final : public randomSource {
 public:
  explicit sudokuRand(uint64_t seed) : state(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}
  // Inline: the hint writer draws once per payload byte.
  uint64_t Uint64() override {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t Uint32() override { return static_cast<uint32_t>(Uint64() >> 32); }
  int Intn(int n) override {
    if (n < 2) return 0;
    return static_cast<int>((static_cast<uint64_t>(n) * Uint32()) >> 32);
  }
  uint64_t state;
};

std::unique_ptr<sudokuRand> newSeededRand();

}  // namespace tessik::sudoku
