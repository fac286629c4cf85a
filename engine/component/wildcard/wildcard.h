#pragma once
// Glob matching of a text against a pattern with "*" (any run of bytes, none included) and
// "?" (exactly one byte). Bytes are compared exactly (case-sensitive); callers lower-case
// both sides first where case must not matter. Pure; safe from any thread.

#include <string_view>

namespace tessik::wildcard {

// An empty pattern matches only the empty text; "*" matches every text; an equal pattern
// matches; otherwise the glob decides.
bool Match(std::string_view pattern, std::string_view text);

// The glob itself: backtracking to the last star only, so time is bounded by the product of
// the two lengths and nothing is allocated.
bool MatchByString(std::string_view pattern, std::string_view text);

}  // namespace tessik::wildcard
