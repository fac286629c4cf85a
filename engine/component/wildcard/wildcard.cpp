#include "component/wildcard/wildcard.h"

namespace tessik::wildcard {

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  return MatchByString(pattern, text);
}

bool MatchByString(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t starPattern = std::string_view::npos;  // just after the last "*" seen
  size_t starText = 0;                          // where that star's match ends
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starPattern = ++p;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starPattern != std::string_view::npos) {
      p = starPattern;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tessik::wildcard
