#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets, with and without padding.
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::text {

enum class Base64Alphabet { kStd, kUrl };

std::string Base64Encode(std::span<const uint8_t> data, Base64Alphabet alphabet, bool padding);
// Strict: only the alphabet's characters, padding exactly as `padding` says; none on failure.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                                 bool padding);

}  // namespace tessik::text
