#pragma once
// Base64 (RFC 4648) in its standard and URL-safe alphabets, padded or not. Decoding refuses a
// character outside the alphabet and a misplaced or missing "=", skips carriage returns and
// line feeds anywhere in the text (subscriptions and protected files are often wrapped), and
// ignores the unused low bits of the last character, as common decoders do. Pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::base64 {

enum class Alphabet { Std, URL };

struct Encoding {
  Alphabet alphabet = Alphabet::Std;
  bool padded = true;
};

inline constexpr Encoding StdEncoding{Alphabet::Std, true};
inline constexpr Encoding RawStdEncoding{Alphabet::Std, false};
inline constexpr Encoding URLEncoding{Alphabet::URL, true};
inline constexpr Encoding RawURLEncoding{Alphabet::URL, false};

std::string Encode(std::span<const uint8_t> bytes, Encoding encoding = StdEncoding);
std::string Encode(std::string_view bytes, Encoding encoding = StdEncoding);

// Fails with "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Decode(std::string_view text, Encoding encoding = StdEncoding);
// The same, with the bytes in a string.
Result<std::string> DecodeString(std::string_view text, Encoding encoding = StdEncoding);

// What a decode produced before its first fault: the bytes of every whole quantum up to it,
// and the fault's offset in the text when there was one.
struct Decoded {
  std::string bytes;
  bool ok = true;
  size_t errorOffset = 0;
};
Decoded DecodePrefix(std::string_view text, Encoding encoding = StdEncoding);

}  // namespace tessik::base64
