#include "component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace tessik::strmatcher {

namespace {

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<uint8_t>(c - 'A');
  constexpr std::string_view kPunct = "!$&'()*+,;=:%-._~";
  for (size_t i = 0; i < kPunct.size(); ++i) {
    table[static_cast<unsigned char>(kPunct[i])] = static_cast<uint8_t>(26 + i);
  }
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(43 + (c - '0'));
  return table;
}

constexpr std::array<uint8_t, 256> kClassOf = MakeClasses();

}  // namespace

uint8_t CharClass(unsigned char c) {
  return kClassOf[c];
}

ACAutomaton::ACAutomaton() : trie_(1, Edges{}), fail_(1, 0), exists_(1, 0) {}

void ACAutomaton::Add(std::string_view pattern) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    const uint8_t cls = kClassOf[static_cast<unsigned char>(pattern[i])];
    if (trie_[node][cls] == 0) {
      trie_[node][cls] = static_cast<uint32_t>(trie_.size());
      trie_.push_back(Edges{});
      fail_.push_back(0);
      exists_.push_back(0);
    }
    node = trie_[node][cls];
  }
  exists_[node] = 1;
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (uint32_t next : trie_[0]) {
    if (next != 0) queue.push_back(next);
  }
  // Which edges are the trie's own; the others are filled in below from failure targets.
  std::vector<std::array<bool, kClasses>> own(trie_.size());
  for (size_t n = 0; n < trie_.size(); ++n) {
    for (size_t c = 0; c < kClasses; ++c) own[n][c] = trie_[n][c] != 0;
  }
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    // Breadth first: the failure target is nearer the root and already final.
    if (exists_[fail_[node]]) exists_[node] = 1;
    for (size_t c = 0; c < kClasses; ++c) {
      if (own[node][c]) {
        const uint32_t child = trie_[node][c];
        fail_[child] = trie_[fail_[node]][c];
        queue.push_back(child);
      } else {
        trie_[node][c] = trie_[fail_[node]][c];
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  uint32_t node = 0;
  for (size_t i = text.size(); i-- > 0;) {
    node = trie_[node][kClassOf[static_cast<unsigned char>(text[i])]];
    if (exists_[node]) return true;
  }
  return false;
}

}  // namespace tessik::strmatcher
