#pragma once
// Formatting of the engine's enumerations: any enumeration for which a free function
// `String(E)` is found (by argument-dependent lookup) prints as that text with fmt, so log
// lines can pass enumeration values straight to "{}".

#include <fmt/format.h>

#include <concepts>
#include <string_view>
#include <type_traits>

namespace tessik {

template <typename E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  { String(e) } -> std::convertible_to<std::string_view>;
};

}  // namespace tessik

template <tessik::TextEnum E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
  auto format(E value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view, char>::format(std::string_view(String(value)), ctx);
  }
};
