#pragma once

// The emoji short codes, sorted by name (bytes); generated at build time.

#include <cstddef>

namespace tessik::app::account {

struct EmojiShortCode {
  const char* name;
  const char* glyph;
};

extern const EmojiShortCode kEmojiShortCodes[];
extern const std::size_t kEmojiShortCodeCount;

}  // namespace tessik::app::account
