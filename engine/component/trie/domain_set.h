#pragma once
// `DomainSet`: a frozen, compact form of a domain trie without values, answering only whether
// a name matches one of its patterns. Large domain lists (rule sets, geo site lists) are built
// as a trie and frozen into a set, or read from the domain-set section of a compressed rule
// set.
//
// The set is a byte trie over the patterns reversed character by character, stored as a
// level-order bitmap (one 0 bit per edge, one 1 bit closing each node), the edge bytes, and a
// leaf bitmap, with rank and select indexes over the edge bitmap. A name is matched from its
// last character to its first; a "+" edge matches everything below it, a "*" edge one label.
//
// Immutable once built or read; may be searched from any number of threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/utils/byte_reader.h"
#include "component/trie/domain.h"
#include "constant/rule.h"

namespace tessik::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // The set of the given patterns in the forms the domain trie reports them ("+.x", "*.x",
  // "x"); nullptr when there is none. The patterns are taken as they are (the trie already
  // validated and lower-cased them).
  static std::shared_ptr<DomainSet> FromPatterns(std::vector<std::string> patterns);

  // Whether the name matches (letter case ignored).
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // The serialised form: version 1, then the leaf words, the edge-bitmap words and the edge
  // bytes, each behind its signed 64-bit big-endian count.
  void WriteBin(std::string& out) const;

  // Heap bytes held by the set.
  size_t MemoryBytes() const;
  // The number of nodes (1 bits of the edge bitmap).
  size_t NodeCount() const { return nodeCount_; }

 private:
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(utils::ByteReader& reader);

  bool IsLeaf(uint64_t node) const;
  bool BitAt(uint64_t pos) const { return (labelBitmap_[pos >> 6] >> (pos & 63)) & 1; }
  // 0 bits before position p.
  uint64_t Zeros(uint64_t p) const;
  // Position of the 1 bit numbered k (from 0).
  uint64_t SelectOne(uint64_t k) const;
  // Where the edges of node n start.
  uint64_t EdgesStart(uint64_t node) const { return node == 0 ? 0 : SelectOne(node - 1) + 1; }
  void BuildIndexes();
  // Checks that the arrays describe a tree the walk can follow; "length is invalid" else.
  Status Validate() const;
  bool Walk(std::string_view key) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> selects_;
  uint64_t nodeCount_ = 0;
  uint64_t bitCount_ = 0;  // meaningful bits of labelBitmap_ (through the last 1 bit)
};

// The set of every pattern of the trie; nullptr when the trie holds none.
template <typename T>
std::shared_ptr<DomainSet> NewDomainSet(const DomainTrie<T>& trie) {
  std::vector<std::string> patterns;
  trie.Foreach([&](const std::string& pattern) {
    patterns.push_back(pattern);
    return true;
  });
  return DomainSet::FromPatterns(std::move(patterns));
}

// Reads the serialised form. "version is invalid" for a version other than 1, "length is
// invalid" for a count of 0 or less or arrays that do not fit together, ErrEOF() when the data
// ends early (checked before anything is allocated for a count).
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(utils::ByteReader& reader);

}  // namespace tessik::trie
