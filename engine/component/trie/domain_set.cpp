#include "component/trie/domain_set.h"

#include <algorithm>
#include <bit>
#include <deque>

#include "common/text/unicode.h"

namespace tessik::trie {

namespace {

// A name longer than this goes the allocating way; real names are at most 253 bytes.
constexpr size_t kStackKey = 256;

bool IsPlainAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Reverses `s` character by character (each UTF-8 sequence keeps its byte order).
std::string ReverseRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t size = std::max<size_t>(1, text::DecodeLastRune(s).size);
    out.append(s.substr(s.size() - size));
    s.remove_suffix(size);
  }
  return out;
}

void AppendBE64(std::string& out, uint64_t v) {
  uint8_t b[8];
  utils::StoreBE64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

void SetBit(std::vector<uint64_t>& words, uint64_t pos) {
  const size_t word = pos >> 6;
  if (words.size() <= word) words.resize(word + 1, 0);
  words[word] |= uint64_t{1} << (pos & 63);
}

// A signed count taken from the data: above 0, and no more elements than bytes remain for.
Result<uint64_t> ReadCount(utils::ByteReader& reader, uint64_t elementSize) {
  auto raw = reader.ReadBE64();
  if (!raw) return Fail(raw.error());
  const auto count = static_cast<int64_t>(*raw);
  if (count <= 0) return Fail("length is invalid");
  if (static_cast<uint64_t>(count) > reader.Remaining() / elementSize) return Fail(ErrEOF());
  return static_cast<uint64_t>(count);
}

}  // namespace

std::shared_ptr<DomainSet> DomainSet::FromPatterns(std::vector<std::string> patterns) {
  if (patterns.empty()) return nullptr;
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (const auto& p : patterns) {
    keys.push_back(IsPlainAscii(p) ? std::string(p.rbegin(), p.rend()) : ReverseRunes(p));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  struct Range {
    size_t first, end, column;
  };
  std::deque<Range> queue{{0, keys.size(), 0}};
  uint64_t node = 0;
  uint64_t bit = 0;
  while (!queue.empty()) {
    Range r = queue.front();
    queue.pop_front();
    if (r.first < r.end && keys[r.first].size() == r.column) {
      SetBit(set->leaves_, node);
      ++r.first;
    }
    for (size_t i = r.first; i < r.end;) {
      const char c = keys[i][r.column];
      size_t j = i + 1;
      while (j < r.end && keys[j][r.column] == c) ++j;
      queue.push_back({i, j, r.column + 1});
      set->labels_.push_back(c);
      ++bit;  // a 0 bit
      i = j;
    }
    SetBit(set->labelBitmap_, bit++);
    ++node;
  }
  set->leaves_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->BuildIndexes();
  return set;
}

void DomainSet::BuildIndexes() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = labelBitmap_[w];
    while (word != 0) {
      if (ones % 32 == 0) {
        selects_.push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
      }
      word &= word - 1;
      ++ones;
    }
  }
  ranks_.back() = ones;
  nodeCount_ = ones;
  bitCount_ = 0;
  for (size_t w = labelBitmap_.size(); w-- > 0;) {
    if (labelBitmap_[w] != 0) {
      bitCount_ = w * 64 + (63 - std::countl_zero(labelBitmap_[w])) + 1;
      break;
    }
  }
  ranks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

Status DomainSet::Validate() const {
  // One 1 bit per node and one 0 bit per edge before the last 1 bit; a tree of n nodes has
  // n - 1 edges; no node past the last may end a key. Then every edge leads to a node that
  // exists and every edge byte is present.
  if (nodeCount_ == 0) return Fail("length is invalid");
  const uint64_t edges = bitCount_ - nodeCount_;
  if (edges != labels_.size() || edges != nodeCount_ - 1) return Fail("length is invalid");
  for (size_t w = 0; w < leaves_.size(); ++w) {
    if (leaves_[w] == 0) continue;
    const uint64_t highest = w * 64 + (63 - std::countl_zero(leaves_[w]));
    if (highest >= nodeCount_) return Fail("length is invalid");
  }
  return {};
}

bool DomainSet::IsLeaf(uint64_t node) const {
  const size_t word = node >> 6;
  return word < leaves_.size() && ((leaves_[word] >> (node & 63)) & 1);
}

inline uint64_t DomainSet::Zeros(uint64_t p) const {
  const size_t word = p >> 6;
  const unsigned offset = p & 63;
  uint64_t ones = ranks_[word];
  if (offset != 0) ones += std::popcount(labelBitmap_[word] & ((uint64_t{1} << offset) - 1));
  return p - ones;
}

namespace {

// The position of the set bit numbered r (from 0) in w; w has more than r set bits.
inline unsigned SelectInWord(uint64_t w, unsigned r) {
  unsigned pos = 0;
  for (unsigned width : {32u, 16u, 8u}) {
    const auto low = static_cast<unsigned>(std::popcount(w & ((uint64_t{1} << width) - 1)));
    if (r >= low) {
      r -= low;
      w >>= width;
      pos += width;
    }
  }
  for (; r > 0; --r) w &= w - 1;
  return pos + static_cast<unsigned>(std::countr_zero(w));
}

}  // namespace

inline uint64_t DomainSet::SelectOne(uint64_t k) const {
  // Start from the indexed 1 bit at or before k and count forward word by word.
  const uint64_t pos = selects_[k / 32];
  uint64_t remaining = k % 32;
  size_t word = pos >> 6;
  uint64_t bits = labelBitmap_[word] & (~uint64_t{0} << (pos & 63));
  for (;;) {
    const auto count = static_cast<uint64_t>(std::popcount(bits));
    if (remaining < count) return word * 64 + SelectInWord(bits, static_cast<unsigned>(remaining));
    remaining -= count;
    bits = labelBitmap_[++word];
  }
}

bool DomainSet::Has(std::string_view name) const {
  if (name.empty()) return false;
  if (name.size() <= kStackKey && IsPlainAscii(name)) {
    char key[kStackKey];
    const size_t n = name.size();
    for (size_t i = 0; i < n; ++i) {
      char c = name[n - 1 - i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      key[i] = c;
    }
    return Walk(std::string_view(key, n));
  }
  return Walk(text::ToLower(ReverseRunes(name)));
}

// The walk counts bits at every step; where the processor has a population-count instruction
// (every x86-64 desktop of the last fifteen years) a copy built for it is chosen at load time.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("popcnt", "default")))
#endif
bool DomainSet::Walk(std::string_view key) const {
  struct Wildcard {
    uint64_t pos;  // of the "*" edge
    size_t index;  // key index when it was seen
  };
  // Remembered wildcards; a name has few labels, so this rarely leaves the stack buffer.
  boost::container::small_vector<Wildcard, 8> wildcards;
  uint64_t node = 0;
  uint64_t pos = 0;
  size_t index = 0;

  // Continues from the latest remembered wildcard: the "*" stands for exactly one label.
  // False when nothing is left to try; sets `matched` when the wildcard itself ends the name.
  auto fallBack = [&](bool& matched) {
    while (!wildcards.empty()) {
      const Wildcard w = wildcards.back();
      wildcards.pop_back();
      const uint64_t starNode = Zeros(w.pos + 1);
      size_t skip = w.index;
      while (skip < key.size() && key[skip] != '.') ++skip;
      if (skip == key.size()) {
        if (IsLeaf(starNode)) {
          matched = true;
          return true;
        }
        continue;
      }
      for (uint64_t p = EdgesStart(starNode); p < bitCount_ && !BitAt(p); ++p) {
        if (labels_[p - starNode] == '.') {
          node = Zeros(p + 1);
          pos = EdgesStart(node);
          index = skip + 1;
          return true;
        }
      }
    }
    return false;
  };

  for (;;) {
    if (index == key.size()) {
      if (IsLeaf(node)) return true;
      bool matched = false;
      if (!fallBack(matched)) return false;
      if (matched) return true;
      continue;
    }
    const char c = key[index];
    bool stepped = false;
    for (; pos < bitCount_ && !BitAt(pos); ++pos) {
      const char label = labels_[pos - node];
      if (label == '+') return true;
      if (label == '*') {
        wildcards.push_back({pos, index});
      } else if (label == c) {
        node = Zeros(pos + 1);
        pos = EdgesStart(node);
        ++index;
        stepped = true;
        break;
      }
    }
    if (stepped) continue;
    bool matched = false;
    if (!fallBack(matched)) return false;
    if (matched) return true;
  }
}

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  AppendBE64(out, leaves_.size());
  for (uint64_t w : leaves_) AppendBE64(out, w);
  AppendBE64(out, labelBitmap_.size());
  for (uint64_t w : labelBitmap_) AppendBE64(out, w);
  AppendBE64(out, labels_.size());
  out.append(labels_);
}

size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(utils::ByteReader& reader) {
  auto version = reader.ReadU8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  for (auto* words : {&set->leaves_, &set->labelBitmap_}) {
    auto count = ReadCount(reader, 8);
    if (!count) return Fail(count.error());
    words->resize(*count);
    for (auto& w : *words) w = *reader.ReadBE64();  // the count was checked against the data
  }
  auto count = ReadCount(reader, 1);
  if (!count) return Fail(count.error());
  auto bytes = *reader.ReadBytes(*count);
  set->labels_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  set->BuildIndexes();
  if (auto st = set->Validate(); !st) return Fail(st.error());
  return set;
}

}  // namespace tessik::trie
