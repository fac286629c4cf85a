#pragma once
// The Sudoku tables: a key shuffles the 288 valid 4x4 grids, the first 256 of which stand for
// the byte values; a byte travels as four hints (digit, position) that pin its grid down among
// all 288, each hint written as one wire byte through a byte layout ("ascii", "entropy" or a
// custom bit pattern) that also supplies the padding bytes readers skip.
// A built Table is immutable and shared read-only by every connection of its configuration.

#include <array>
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

  // The byte value of a hint-set key (packHintsToKey), or -1 when no byte has it.
  int Decode(uint32_t key) const;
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
  void addDecode(uint32_t key, uint8_t value);

  // Open addressing over 2^16 slots; key 0 cannot occur (four hints of distinct positions
  // never give four equal bytes) and marks a free slot.
  std::vector<uint32_t> decodeKeys_;
  std::vector<uint8_t> decodeValues_;
  size_t decodeCount_ = 0;
  const Table* opposite_ = nullptr;
  // The uplink table owns the downlink table; the downlink only points back.
  std::shared_ptr<Table> ownedOpposite_;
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
uint32_t packHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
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
  uint64_t Uint64() override;
  uint32_t Uint32() override { return static_cast<uint32_t>(Uint64() >> 32); }
  int Intn(int n) override {
    if (n < 2) return 0;
    return static_cast<int>((static_cast<uint64_t>(n) * Uint32()) >> 32);
  }
  uint64_t state;
};

std::unique_ptr<sudokuRand> newSeededRand();

}  // namespace tessik::sudoku
