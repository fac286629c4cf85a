#pragma once
// An Aho-Corasick automaton over keyword patterns, walked from the last character of a text
// to its first. Characters fold into 53 classes (letters without case, the punctuation that
// domain names carry, digits); every other byte, 127 and above too, is class 0.
//
// Built by one task, then only read; matching needs no lock.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessik::strmatcher {

class ACAutomaton {
 public:
  static constexpr size_t kClasses = 53;

  ACAutomaton();
  // Adds a keyword (walked from its last character).
  void Add(std::string_view pattern);
  // Fills in the failure links and missing edges; a node whose failure target ends a keyword
  // is marked too, so a keyword reached only through the failure chain is found.
  void Build();
  // Whether some keyword occurs in the text. Only after Build.
  bool Match(std::string_view text) const;

  size_t NodeCount() const { return trie_.size(); }

 private:
  using Edges = std::array<uint32_t, kClasses>;  // 0: no edge (the root is never a child)
  std::vector<Edges> trie_;
  std::vector<uint32_t> fail_;
  std::vector<uint8_t> exists_;
};

// The class of a byte.
uint8_t CharClass(unsigned char c);

}  // namespace tessik::strmatcher
