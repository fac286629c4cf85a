#pragma once
// Unicode-aware helpers for UTF-8 text taken from outside (domain names, process paths):
// rune decoding, white space, lower-casing and simple case-insensitive comparison. Invalid
// UTF-8 bytes are treated as single runes that only equal themselves, never as an error.
// Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::text {

// The rune at the start of `s` and its length in bytes; an invalid or truncated sequence gives
// (U+FFFD, 1), an empty text (U+FFFD, 0).
struct Rune {
  char32_t value;
  size_t size;
};
Rune DecodeRune(std::string_view s);
// The last rune of `s`, as DecodeRune.
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// White space as Unicode defines it (the ASCII blanks, U+0085, U+00A0 and the Zs, Zl, Zp runes).
bool IsSpace(char32_t r);
// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// Lower-cases every rune; ASCII-only text takes a fast path.
std::string ToLower(std::string_view s);
// ASCII letters only.
std::string AsciiToLower(std::string_view s);
bool HasAsciiUpper(std::string_view s);

// Every piece between the separators, empty ones included: "a,,b" gives "a", "", "b"; the
// empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char separator);

// Equal under simple case folding (each rune compared by its lower and upper forms).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tessik::text
