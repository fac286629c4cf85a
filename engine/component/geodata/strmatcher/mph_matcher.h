#pragma once
// `MphMatcherGroup`: one matcher for a whole domain list. Full and domain patterns go into a
// minimal perfect hash table probed once per label boundary of the text; keyword patterns
// into an Aho-Corasick automaton; regular expressions are tried last, in order. Every pattern
// carries the identifier 1.
//
// Built by one task (AddPattern, then Build), then only read; matching needs no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "component/geodata/strmatcher/ac_automaton.h"
#include "component/geodata/strmatcher/matchers.h"

namespace tessik::strmatcher {

// The rolling hash of a text from its last byte to its first: h = h * 16777619 + byte.
uint32_t RollingHash(std::string_view text);

class MphMatcherGroup {
 public:
  // Adds a pattern of the type; full and domain patterns are lower-cased. A regular
  // expression that does not compile fails with the engine's message.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  // Whether the stored key `text` (with its rolling hash) is in the table.
  bool Lookup(uint32_t hash, std::string_view text) const;
  // The identifiers of the matching patterns ({1} or {}); the text must be lower case.
  std::vector<uint32_t> Match(std::string_view text) const;
  // The same as a flag, without building a list.
  bool MatchAny(std::string_view text) const;

  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }
  size_t MemoryBytes() const;

 private:
  std::optional<ACAutomaton> ac_;
  struct Other {
    std::unique_ptr<Matcher> matcher;
    uint32_t id;
  };
  std::vector<Other> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;  // only until Build
};

}  // namespace tessik::strmatcher
