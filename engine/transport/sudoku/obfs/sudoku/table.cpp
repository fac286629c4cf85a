#include "transport/sudoku/obfs/sudoku/table.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "transport/sudoku/labels.h"
#include "transport/sudoku/obfs/sudoku/shuffle_constants.h"

namespace tessik::sudoku {

namespace {

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One token of a mode: "" / "entropy" / "prefer_entropy" or "ascii" / "prefer_ascii".
std::optional<std::string> modeToken(std::string_view token) {
  if (token.empty() || token == "entropy" || token == "prefer_entropy") return "entropy";
  if (token == "ascii" || token == "prefer_ascii") return "ascii";
  return std::nullopt;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

void finishLayout(ByteLayout& l) {
  for (int d = 0; d < 4; ++d) {
    for (int pos = 0; pos < 16; ++pos) l.encodeHint[d][pos] = l.encodeGroup[d * 16 + pos];
  }
  for (int v = 0; v < 4096; ++v) {
    l.encodePair[v] = static_cast<uint16_t>(l.encodeGroup[v >> 6] | (l.encodeGroup[v & 63] << 8));
  }
  for (int k = 0; k < 4; ++k) {
    for (int b = 0; b < 256; ++b) {
      l.groupLanes[k][b] = l.hintTable[b] && l.groupValid[b]
                               ? uint32_t{l.decodeGroup[b]} << (18 - 6 * k)
                               : uint32_t{1} << 31;
    }
  }
}

std::shared_ptr<const ByteLayout> asciiLayout() {
  static const auto layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "ascii";
    l->hintMask = 0x40;
    l->hintValue = 0x40;
    l->padMarker = 0x3F;
    for (int b = 0x20; b <= 0x3F; ++b) l->paddingPool.push_back(static_cast<uint8_t>(b));
    for (int g = 0; g < 64; ++g)
      l->encodeGroup[g] = g == 63 ? 0x0A : static_cast<uint8_t>(0x40 | g);
    for (int b = 0; b < 256; ++b) {
      if ((b & 0x40) != 0) {
        l->hintTable[b] = l->groupValid[b] = true;
        l->decodeGroup[b] = static_cast<uint8_t>(b & 0x3F);
      }
    }
    l->hintTable[0x0A] = l->groupValid[0x0A] = true;
    l->decodeGroup[0x0A] = 63;
    finishLayout(*l);
    return std::shared_ptr<const ByteLayout>(std::move(l));
  }();
  return layout;
}

std::shared_ptr<const ByteLayout> entropyLayout() {
  static const auto layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "entropy";
    l->hintMask = 0x90;
    l->hintValue = 0x00;
    l->padMarker = 0x80;
    for (int i = 0; i < 8; ++i) {
      l->paddingPool.push_back(static_cast<uint8_t>(0x80 + i));
      l->paddingPool.push_back(static_cast<uint8_t>(0x10 + i));
    }
    for (int g = 0; g < 64; ++g) {
      l->encodeGroup[g] = static_cast<uint8_t>((g & 0x0F) | ((g & 0x30) << 1));
    }
    for (int b = 0; b < 256; ++b) {
      if ((b & 0x90) == 0) {
        l->hintTable[b] = l->groupValid[b] = true;
        l->decodeGroup[b] = static_cast<uint8_t>((b & 0x0F) | ((b >> 1) & 0x30));
      }
    }
    finishLayout(*l);
    return std::shared_ptr<const ByteLayout>(std::move(l));
  }();
  return layout;
}

Result<std::shared_ptr<const ByteLayout>> newCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : trimSpace(pattern)) {
    if (c != ' ') p.push_back(c);
  }
  p = lower(std::move(p));
  if (p.size() != 8) return Fail(fmt::format("custom table must have 8 symbols, got {}", p.size()));
  std::vector<int> xBits, pBits, vBits;
  for (size_t i = 0; i < 8; ++i) {
    const int bit = 7 - static_cast<int>(i);
    switch (p[i]) {
      case 'x':
        xBits.push_back(bit);
        break;
      case 'p':
        pBits.push_back(bit);
        break;
      case 'v':
        vBits.push_back(bit);
        break;
      default:
        return Fail(fmt::format("invalid char '{}' in custom table", p[i]));
    }
  }
  if (xBits.size() != 2 || pBits.size() != 2 || vBits.size() != 4) {
    return Fail("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  auto l = std::make_shared<ByteLayout>();
  const uint8_t mask = static_cast<uint8_t>((1 << xBits[0]) | (1 << xBits[1]));
  l->hintMask = l->hintValue = mask;
  // Group bits 5, 4 go to P0, P1 and bits 3..0 to V0..V3.
  const std::array<int, 6> dataBits = {pBits[0], pBits[1], vBits[0], vBits[1], vBits[2], vBits[3]};
  for (int g = 0; g < 64; ++g) {
    uint8_t b = mask;
    for (int k = 0; k < 6; ++k) {
      if ((g >> (5 - k)) & 1) b = static_cast<uint8_t>(b | (1 << dataBits[k]));
    }
    l->encodeGroup[g] = b;
  }
  for (int b = 0; b < 256; ++b) {
    if ((b & mask) == mask) {
      int g = 0;
      for (int k = 0; k < 6; ++k) {
        if ((b >> dataBits[k]) & 1) g |= 1 << (5 - k);
      }
      l->hintTable[b] = l->groupValid[b] = true;
      l->decodeGroup[b] = static_cast<uint8_t>(g);
    } else if ((b & mask) != 0 && __builtin_popcount(static_cast<unsigned>(b)) >= 5) {
      l->paddingPool.push_back(static_cast<uint8_t>(b));
    }
  }
  l->padMarker = l->paddingPool.front();
  l->name = fmt::format("custom({})", p);
  finishLayout(*l);
  return std::shared_ptr<const ByteLayout>(std::move(l));
}

// Which position sets identify each grid among all 288: independent of the key, so worked out
// once. Entry [grid] lists indices into allPositionSets().
using PositionSet = std::array<uint8_t, 4>;

const std::vector<PositionSet>& allPositionSets() {
  static const auto sets = [] {
    std::vector<PositionSet> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return sets;
}

const std::vector<std::vector<uint16_t>>& identifyingSets() {
  static const auto ident = [] {
    const auto& grids = GenerateAllGrids();
    const auto& sets = allPositionSets();
    std::vector<std::vector<uint16_t>> out(grids.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      std::array<uint16_t, 256> count{};
      auto sig = [&](const Grid& g) {
        return ((g[sets[s][0]] - 1) << 6) | ((g[sets[s][1]] - 1) << 4) |
               ((g[sets[s][2]] - 1) << 2) | (g[sets[s][3]] - 1);
      };
      for (const Grid& g : grids) ++count[sig(g)];
      for (size_t i = 0; i < grids.size(); ++i) {
        if (count[sig(grids[i])] == 1) out[i].push_back(static_cast<uint16_t>(s));
      }
    }
    return out;
  }();
  return ident;
}

// Where each grid's identifying sets lie in Table::PositionSets().
const std::vector<Table::SetSpan>& gridSetSpans();

// A cell as a decode key part: its position's bit at 32 + position, its digit (0-3) in the two
// bits of its position below.
uint64_t cellKey(int digit, int pos) {
  return (uint64_t{1} << (32 + pos)) | (uint64_t(digit) << (2 * pos));
}

}  // namespace

Result<ASCIIModes> ParseASCIIMode(std::string_view mode) {
  const std::string m = lower(trimSpace(mode));
  auto invalid = [&] { return Fail(fmt::format("invalid ascii mode: {}", mode)); };
  if (auto t = modeToken(m)) return ASCIIModes{*t, *t};
  if (!m.starts_with("up_")) return invalid();
  const std::string_view rest = std::string_view(m).substr(3);
  const size_t at = rest.find("_down_");
  if (at == std::string_view::npos) return invalid();
  auto up = modeToken(lower(trimSpace(rest.substr(0, at))));
  auto down = modeToken(lower(trimSpace(rest.substr(at + 6))));
  if (!up || !down) return invalid();
  return ASCIIModes{*up, *down};
}

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto modes = ParseASCIIMode(mode);
  if (!modes) return Fail(modes.error());
  if (modes->up == modes->down) return "prefer_" + modes->up;
  return "up_" + modes->up + "_down_" + modes->down;
}

Result<std::shared_ptr<const ByteLayout>> resolveLayout(std::string_view mode,
                                                        std::string_view customPattern) {
  const std::string m = lower(std::string(mode));
  if (m == "ascii" || m == "prefer_ascii") return asciiLayout();
  if (m.empty() || m == "entropy" || m == "prefer_entropy") {
    if (!trimSpace(customPattern).empty()) {
      return newCustomLayout(customPattern);
    }
    return entropyLayout();
  }
  return Fail(fmt::format("invalid ascii mode: {}", mode));
}

const std::vector<Grid>& GenerateAllGrids() {
  static const auto grids = [] {
    std::vector<Grid> out;
    Grid g{};
    auto allowed = [&](int cell, uint8_t d) {
      const int r = cell / 4, c = cell % 4;
      for (int i = 0; i < cell; ++i) {
        const int ri = i / 4, ci = i % 4;
        if (g[i] == d && (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2))) return false;
      }
      return true;
    };
    auto fill = [&](auto&& self, int cell) -> void {
      if (cell == 16) {
        out.push_back(g);
        return;
      }
      for (uint8_t d = 1; d <= 4; ++d) {
        if (!allowed(cell, d)) continue;
        g[cell] = d;
        self(self, cell + 1);
      }
      g[cell] = 0;
    };
    fill(fill, 0);
    return out;
  }();
  return grids;
}

uint32_t tableHintFingerprint(std::string_view key, std::string_view canonicalMode,
                              std::string_view upPattern, std::string_view downPattern) {
  std::string joined(kTableFingerprintLabel);
  for (const std::string& part : {std::string(key), std::string(canonicalMode),
                                  lower(trimSpace(upPattern)), lower(trimSpace(downPattern))}) {
    joined.push_back('\0');
    joined += part;
  }
  const auto digest = sha256(joined);
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
         digest[3];
}

namespace {

struct positionSetLists {
  std::vector<uint32_t> sets;
  std::vector<Table::SetSpan> spans;  // per grid
};

const positionSetLists& setLists() {
  static const auto lists = [] {
    const auto& sets = allPositionSets();
    const auto& ident = identifyingSets();
    positionSetLists out;
    std::map<std::vector<uint16_t>, Table::SetSpan> seen;
    for (const auto& list : ident) {
      auto [at, fresh] = seen.try_emplace(list);
      if (fresh) {
        at->second = {static_cast<uint16_t>(out.sets.size()), static_cast<uint16_t>(list.size())};
        for (uint16_t s : list) {
          const PositionSet& p = sets[s];
          out.sets.push_back(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                             (uint32_t{p[3]} << 24));
        }
      }
      out.spans.push_back(at->second);
    }
    return out;
  }();
  return lists;
}

const std::vector<Table::SetSpan>& gridSetSpans() {
  return setLists().spans;
}

}  // namespace

const std::vector<uint32_t>& Table::PositionSets() {
  return setLists().sets;
}

const Table::GridIndex& Table::gridIndex() {
  static const GridIndex& index = *[] {
    const auto& grids = GenerateAllGrids();
    const auto& sets = allPositionSets();
    const auto& ident = identifyingSets();
    std::vector<std::pair<uint64_t, uint16_t>> keys;
    for (size_t g = 0; g < grids.size(); ++g) {
      for (uint16_t s : ident[g]) {
        uint64_t key = 0;
        for (uint8_t pos : sets[s]) key |= cellKey(grids[g][pos] - 1, pos);
        keys.emplace_back(key, static_cast<uint16_t>(g));
      }
    }
    constexpr size_t kBuckets = size_t{1} << GridIndex::kBucketBits;
    constexpr size_t kSlots = size_t{1} << GridIndex::kSlotBits;
    auto index = std::make_unique<GridIndex>();
    // The keys are fixed, so this settles on the same multiplier in every process. An attempt
    // fails when a bucket finds no displacement that puts all its keys on free slots (as when
    // two of them share their slot bits); buckets go largest first, while most slots are free.
    for (uint64_t attempt = 0;; ++attempt) {
      index->multiplier = 0x9E3779B97F4A7C15ULL + attempt * 0x632BE59BD9B4E019ULL * 2;
      index->slots.fill(GridIndex::kEmptySlot);
      index->displacement.fill(0);
      std::vector<std::vector<size_t>> buckets(kBuckets);
      auto hashOf = [&](uint64_t key) { return key * index->multiplier; };
      for (size_t i = 0; i < keys.size(); ++i)
        buckets[hashOf(keys[i].first) >> (64 - GridIndex::kBucketBits)].push_back(i);
      std::vector<size_t> order(kBuckets);
      for (size_t b = 0; b < kBuckets; ++b) order[b] = b;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t x, size_t y) { return buckets[x].size() > buckets[y].size(); });
      std::vector<bool> taken(kSlots);
      bool placedAll = true;
      for (size_t b : order) {
        const auto& members = buckets[b];
        if (members.empty()) break;
        std::vector<size_t> base;
        for (size_t i : members)
          base.push_back(
              (hashOf(keys[i].first) >> (64 - GridIndex::kBucketBits - GridIndex::kSlotBits)) &
              (kSlots - 1));
        bool placed = false;
        for (size_t d = 0; d < kSlots && !placed; ++d) {
          placed = true;
          for (size_t m = 0; m < base.size() && placed; ++m) {
            const size_t slot = base[m] ^ d;
            placed = !taken[slot];
            for (size_t o = 0; o < m && placed; ++o) placed = (base[o] ^ d) != slot;
          }
          if (!placed) continue;
          index->displacement[b] = static_cast<uint16_t>(d);
          for (size_t m = 0; m < base.size(); ++m) {
            taken[base[m] ^ d] = true;
            index->slots[base[m] ^ d] = (keys[members[m]].first << 16) | keys[members[m]].second;
          }
        }
        if (!placed) {
          placedAll = false;
          break;
        }
      }
      if (placedAll) break;
    }
    return index.release();
  }();
  return index;
}

Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern) {
  auto layout = resolveLayout(mode, pattern);
  if (!layout) return Fail(layout.error());
  auto table = std::make_shared<Table>();
  table->layout = *layout;
  table->IsASCII = (*layout)->name == "ascii";
  table->PaddingPool = (*layout)->paddingPool;

  const auto digest = sha256(key);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  ShuffleRand rng(static_cast<int64_t>(seed));
  const auto& grids = GenerateAllGrids();
  std::vector<uint16_t> order(grids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  rng.Shuffle(order);

  const auto& sets = allPositionSets();
  const auto& ident = identifyingSets();
  const ByteLayout& l = **layout;
  for (int digit = 0; digit < 4; ++digit) {
    for (int pos = 0; pos < 16; ++pos)
      table->hintKey_[l.encodeHint[digit][pos]] = cellKey(digit, pos);
  }
  table->gridValue_.fill(-1);
  const auto& spans = gridSetSpans();
  for (int value = 0; value < 256; ++value) {
    table->gridValue_[order[value]] = static_cast<int16_t>(value);
    const Grid& g = grids[order[value]];
    for (int pos = 0; pos < 16; ++pos) table->HintRow[value][pos] = l.encodeHint[g[pos] - 1][pos];
    table->EncodingSets[value] = spans[order[value]];
    auto& encodings = table->EncodeTable[value];
    encodings.reserve(ident[order[value]].size());
    for (uint16_t s : ident[order[value]]) {
      Encoding e{};
      for (int k = 0; k < 4; ++k) {
        const uint8_t pos = sets[s][k];
        e[k] = l.encodeHint[g[pos] - 1][pos];
      }
      encodings.push_back(e);
      ++table->decodeCount_;
    }
  }
  return table;
}

Result<std::shared_ptr<Table>> NewTableWithCustom(std::string_view key, std::string_view mode,
                                                  std::string_view customPattern) {
  auto modes = ParseASCIIMode(mode);
  if (!modes) return Fail(modes.error());
  const std::string upPattern = modes->up == "entropy" ? std::string(customPattern) : "";
  const std::string downPattern = modes->down == "entropy" ? std::string(customPattern) : "";
  auto canonical = NormalizeASCIIMode(mode);
  if (!canonical) return Fail(canonical.error());
  const uint32_t fingerprint = tableHintFingerprint(key, *canonical, upPattern, downPattern);
  auto direction = [](const std::string& name) {
    return name == "ascii" ? "prefer_ascii" : "prefer_entropy";
  };
  auto up = newSingleDirectionTable(key, direction(modes->up), upPattern);
  if (!up) return up;
  (*up)->hint = fingerprint;
  if (modes->up != modes->down) {
    auto down = newSingleDirectionTable(key, direction(modes->down), downPattern);
    if (!down) return down;
    (*down)->hint = fingerprint;
    (*down)->opposite_ = up->get();
    (*up)->opposite_ = down->get();
    (*up)->ownedOpposite_ = *down;
  }
  return up;
}

ShuffleRand::ShuffleRand(int64_t seed) {
  constexpr int64_t kM = 2147483647;
  seed %= kM;
  if (seed < 0) seed += kM;
  if (seed == 0) seed = 89482311;
  int32_t x = static_cast<int32_t>(seed);
  auto step = [&x] {
    const int32_t hi = x / 44488;
    const int32_t lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    if (x < 0) x += 2147483647;
    return x;
  };
  for (int i = -20; i < 607; ++i) {
    step();
    if (i >= 0) {
      int64_t u = static_cast<int64_t>(static_cast<uint64_t>(x) << 40);
      step();
      u ^= static_cast<int64_t>(static_cast<uint64_t>(x) << 20);
      step();
      u ^= x;
      vec_[i] = u ^ kShuffleConstants[i];
    }
  }
}

uint64_t ShuffleRand::Uint64() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  const uint64_t v = static_cast<uint64_t>(vec_[feed_]) + static_cast<uint64_t>(vec_[tap_]);
  vec_[feed_] = static_cast<int64_t>(v);
  return v;
}

uint32_t ShuffleRand::Bounded(uint32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t{v} * n;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < n) {
    const uint32_t thresh = static_cast<uint32_t>(-n) % n;
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t{v} * n;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<uint32_t>(prod >> 32);
}

std::unique_ptr<sudokuRand> newSeededRand() {
  std::array<uint8_t, 8> b{};
  uint64_t seed = 0;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) == 1) {
    for (uint8_t x : b) seed = (seed << 8) | x;
  } else {
    seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  return std::make_unique<sudokuRand>(seed);
}

}  // namespace tessik::sudoku
