#pragma once
// Material Symbols code points that more than one account page draws.

namespace tessik::app::account {

inline constexpr char32_t kErrorGlyph = 0xE000;
inline constexpr char32_t kEyeGlyph = 0xE8F4;
inline constexpr char32_t kEyeOffGlyph = 0xE8F5;

}  // namespace tessik::app::account
