#include "transport/sudoku/obfs/sudoku/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

namespace tessik::sudoku {
namespace {

Grid Rows(std::initializer_list<uint8_t> cells) {
  Grid g{};
  std::copy(cells.begin(), cells.end(), g.begin());
  return g;
}

TEST(SudokuTable, GridsInGenerationOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids[0], Rows({1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids[1], Rows({1, 2, 3, 4, 3, 4, 1, 2, 2, 3, 4, 1, 4, 1, 2, 3}));
  EXPECT_EQ(grids[287], Rows({4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
}

TEST(SudokuTable, ShuffleGeneratorKnownAnswers) {
  ShuffleRand r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410LL);
  EXPECT_EQ(r.Int63(), 8674665223082153551LL);
  EXPECT_EQ(r.Int63(), 6129484611666145821LL);

  ShuffleRand s(1);
  std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  s.Shuffle(items);
  EXPECT_EQ(items, (std::vector<int>{1, 7, 4, 0, 9, 2, 3, 5, 8, 6}));

  // A multiple of the modulus seeds like the fixed replacement value; a negative seed is valid.
  ShuffleRand m(2147483647LL * 3), fixed(89482311);
  EXPECT_EQ(m.Uint64(), fixed.Uint64());
  ShuffleRand neg(-5), pos(2147483647LL - 5);
  EXPECT_EQ(neg.Uint64(), pos.Uint64());
}

TEST(SudokuTable, EmptyKeyMapsBytesToKnownGrids) {
  auto table = NewTableWithCustom("", "prefer_entropy", "");
  ASSERT_TRUE(table) << table.error().Text();
  const auto& grids = GenerateAllGrids();
  const auto& l = *(*table)->layout;
  auto gridOf = [&](int value) {
    // Decode the first encoding back into cell digits and find the grid it pins down.
    const Encoding& e = (*table)->EncodeTable[value].front();
    for (size_t gi = 0; gi < grids.size(); ++gi) {
      bool all = true;
      for (uint8_t b : e) {
        const uint8_t group = l.decodeGroup[b];
        if (grids[gi][group % 16] != group / 16 + 1) all = false;
      }
      if (all) return static_cast<int>(gi);
    }
    return -1;
  };
  for (const auto& [value, grid] :
       std::vector<std::pair<int, int>>{{0, 284}, {1, 28}, {2, 251}, {3, 47}, {255, 25}}) {
    EXPECT_EQ(gridOf(value), grid) << "byte " << value;
  }
  size_t total = 0;
  for (int v = 0; v < 256; ++v) {
    const size_t n = (*table)->EncodeTable[v].size();
    EXPECT_TRUE(n == 12 || n == 128) << v;
    total += n;
    for (const Encoding& e : (*table)->EncodeTable[v]) {
      EXPECT_EQ((*table)->Decode(packHintsToKey(e[0], e[1], e[2], e[3])), v);
    }
  }
  EXPECT_EQ((*table)->DecodeMapSize(), total);
}

// The vector writers pick encodings from the hint rows and the shared position sets: entry i of
// a byte's span must be EncodeTable's entry i, in every layout kind and for both directions.
TEST(SudokuTable, PositionSetsSpellEveryEncoding) {
  const auto& sets = Table::PositionSets();
  for (const auto& [mode, pattern] : std::vector<std::pair<const char*, const char*>>{
           {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"up_entropy_down_ascii", "xpxvvpvv"}}) {
    auto table = NewTableWithCustom("rows check", mode, pattern);
    ASSERT_TRUE(table) << mode;
    for (const Table* t : {static_cast<const Table*>(table->get()), &(*table)->opposite()}) {
      size_t wrong = 0;
      for (int v = 0; v < 256; ++v) {
        const auto& encodings = t->EncodeTable[v];
        const Table::SetSpan span = t->EncodingSets[v];
        ASSERT_EQ(span.count, encodings.size()) << mode << " byte " << v;
        ASSERT_LE(size_t{span.first} + span.count, sets.size());
        for (size_t i = 0; i < encodings.size(); ++i) {
          const uint32_t set = sets[span.first + i];
          Encoding e{};
          for (int k = 0; k < 4; ++k) e[k] = t->HintRow[v][(set >> (8 * k)) & 0xFF];
          wrong += e != encodings[i];
        }
      }
      EXPECT_EQ(wrong, 0u) << mode << " " << pattern;
    }
  }
}

TEST(SudokuTable, HintKeyIgnoresOrder) {
  std::array<uint8_t, 4> h = {0x41, 0x13, 0x7E, 0x0A};
  std::sort(h.begin(), h.end());
  const uint32_t key = packHintsToKey(h[0], h[1], h[2], h[3]);
  EXPECT_EQ(key, 0x0A13417Eu);
  int orders = 0;
  do {
    EXPECT_EQ(packHintsToKey(h[0], h[1], h[2], h[3]), key);
    ++orders;
  } while (std::next_permutation(h.begin(), h.end()));
  EXPECT_EQ(orders, 24);
}

// The decoder answers from a hash of cell keys, not from a map of the encodings: over every set of
// four hint bytes (repeats included) it must name exactly the encodings' sets, each with its
// byte, in each layout kind. The 64 hint bytes with a cell and two without (0x7F and 0xC0 are
// hint bytes of the ascii layout that no cell writes) make up the sets.
TEST(SudokuTable, DecodeAgreesWithEveryEncoding) {
  for (const auto& [mode, pattern] : std::vector<std::pair<const char*, const char*>>{
           {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}}) {
    auto table = NewTableWithCustom("decode check", mode, pattern);
    ASSERT_TRUE(table) << mode;
    std::unordered_map<uint32_t, int> reference;
    for (int v = 0; v < 256; ++v) {
      for (const Encoding& e : (*table)->EncodeTable[v])
        reference.emplace(packHintsToKey(e[0], e[1], e[2], e[3]), v);
    }
    std::vector<uint8_t> hints;
    for (const auto& row : (*table)->layout->encodeHint)
      hints.insert(hints.end(), row.begin(), row.end());
    for (uint8_t b : {0x7F, 0xC0}) {
      if ((*table)->layout->hintTable[b]) hints.push_back(b);
    }
    size_t found = 0, wrong = 0;
    const size_t n = hints.size();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i; j < n; ++j)
        for (size_t k = j; k < n; ++k)
          for (size_t l = k; l < n; ++l) {
            const int got = (*table)->DecodeHints(hints[l], hints[j], hints[i], hints[k]);
            if (got < 0) continue;
            ++found;
            const auto it = reference.find(packHintsToKey(hints[i], hints[j], hints[k], hints[l]));
            wrong += it == reference.end() || it->second != got;
          }
    EXPECT_EQ(wrong, 0u) << mode << " " << pattern;
    EXPECT_EQ(found, reference.size()) << mode << " " << pattern;
  }
}

TEST(SudokuTable, ModeParsing) {
  struct Case {
    std::string in, up, down, error;
  };
  for (const auto& c : std::vector<Case>{
           {"", "entropy", "entropy", ""},
           {"  Prefer_ASCII ", "ascii", "ascii", ""},
           {"UP_ascii_DOWN_entropy", "ascii", "entropy", ""},
           {"up__down_", "entropy", "entropy", ""},
           {"up_ascii_down_", "ascii", "entropy", ""},
           {"up_ascii", "", "", "invalid ascii mode: up_ascii"},
           {"ascii_down_entropy", "", "", "invalid ascii mode: ascii_down_entropy"},
           {" Bogus ", "", "", "invalid ascii mode:  Bogus "},
       }) {
    auto m = ParseASCIIMode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.in;
      EXPECT_EQ(m->up, c.up) << c.in;
      EXPECT_EQ(m->down, c.down) << c.in;
    } else {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
  EXPECT_EQ(NormalizeASCIIMode("up_entropy_down_entropy").value(), "prefer_entropy");
  EXPECT_EQ(NormalizeASCIIMode("ascii").value(), "prefer_ascii");
  EXPECT_EQ(NormalizeASCIIMode("up_ascii_down_entropy").value(), "up_ascii_down_entropy");
}

TEST(SudokuTable, Layouts) {
  auto ascii = resolveLayout("prefer_ascii", "xxppvvvv").value();
  EXPECT_EQ(ascii->name, "ascii");
  EXPECT_EQ(ascii->encodeGroup[63], 0x0A);
  for (int g = 0; g < 63; ++g) EXPECT_EQ(ascii->encodeGroup[g], 0x40 | g);
  EXPECT_TRUE(ascii->hintTable[0x7F]);
  EXPECT_TRUE(ascii->hintTable[0xC5]);
  EXPECT_EQ(ascii->decodeGroup[0xC5], 5);
  EXPECT_FALSE(ascii->hintTable[0x3F]);

  auto entropy = resolveLayout("prefer_entropy", " ").value();
  EXPECT_EQ(entropy->name, "entropy");
  EXPECT_EQ(entropy->paddingPool,
            (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85,
                                  0x15, 0x86, 0x16, 0x87, 0x17}));
  for (int g = 0; g < 64; ++g) EXPECT_EQ(entropy->decodeGroup[entropy->encodeGroup[g]], g);

  auto custom = resolveLayout("prefer_entropy", "x x p p v v v v").value();
  EXPECT_EQ(custom->name, "custom(xxppvvvv)");
  ASSERT_EQ(custom->paddingPool.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(custom->paddingPool.begin(), custom->paddingPool.begin() + 6),
            (std::vector<uint8_t>{0x4F, 0x57, 0x5B, 0x5D, 0x5E, 0x5F}));
  EXPECT_EQ(custom->padMarker, 0x4F);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(custom->hintTable[b], b >= 0xC0) << b;
    if (b >= 0xC0) {
      EXPECT_EQ(custom->decodeGroup[b], b & 0x3F);
    }
  }
  for (const auto* l : {ascii.get(), entropy.get(), custom.get()}) {
    for (uint8_t pad : l->paddingPool) EXPECT_FALSE(l->hintTable[pad]) << l->name;
  }

  for (const auto& [pattern, error] : std::vector<std::pair<std::string, std::string>>{
           {"xxppvvvvv", "custom table must have 8 symbols, got 9"},
           {"xxppvvvw", "invalid char 'w' in custom table"},
           {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
       }) {
    auto l = resolveLayout("prefer_entropy", pattern);
    ASSERT_FALSE(l) << pattern;
    EXPECT_EQ(l.error().Text(), error);
    EXPECT_FALSE(NewTableWithCustom("k", "entropy", pattern));
  }
}

TEST(SudokuTable, DirectionsAndFingerprint) {
  auto mixed = NewTableWithCustom("key", "up_ascii_down_entropy", "xxppvvvv").value();
  EXPECT_TRUE(mixed->IsASCII);
  EXPECT_EQ(mixed->opposite().layout->name, "custom(xxppvvvv)");
  EXPECT_EQ(&mixed->opposite().opposite(), mixed.get());
  EXPECT_EQ(mixed->hint, mixed->opposite().hint);
  EXPECT_EQ(mixed->hint, tableHintFingerprint("key", "up_ascii_down_entropy", "", "xxppvvvv"));

  auto ascii = NewTableWithCustom("key", "prefer_ascii", "xxppvvvv").value();
  EXPECT_EQ(&ascii->opposite(), ascii.get());
  EXPECT_EQ(ascii->hint, tableHintFingerprint("key", "prefer_ascii", "", ""));
  EXPECT_NE(ascii->hint, NewTableWithCustom("other", "prefer_ascii", "").value()->hint);
}

TEST(SudokuTable, SeededRand) {
  sudokuRand r(42);
  const uint64_t before = r.state;
  EXPECT_EQ(r.Intn(1), 0);
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.state, before);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.Intn(7), 7);
  EXPECT_NE(sudokuRand(0).state, 0u);
}

}  // namespace
}  // namespace tessik::sudoku
