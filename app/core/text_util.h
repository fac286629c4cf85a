#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessik::app {

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The number of code points of valid UTF-8.
std::size_t utf8Length(std::string_view text);
// ASCII letters upper-cased, every other byte kept (names such as "GLOBAL" or "MATCH").
std::string asciiUpper(std::string text);

}  // namespace tessik::app
