#pragma once
// Damages a text at random for bounded fuzz-style tests: byte changes, cuts, inserted
// characters that matter to the format under test, and copies of pieces of the text itself.
// The generator is the test's, seeded, so a failing round repeats.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tessik::testing {

inline void MutateText(std::string& text, std::mt19937_64& random, int edits,
                       std::string_view meaningful) {
  for (int i = 0; i < edits; ++i) {
    if (text.empty()) text = "x";
    const size_t at = random() % text.size();
    switch (random() % 4) {
      case 0:
        text[at] = static_cast<char>(random());
        break;
      case 1:
        text.erase(at, random() % 64);
        break;
      case 2:
        text.insert(at, 1, meaningful[random() % meaningful.size()]);
        break;
      default:
        text.insert(at, text.substr(random() % text.size(), random() % 200));
        break;
    }
  }
  if (text.empty()) text = "x";
}

}  // namespace tessik::testing
