#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::app {

// Every enumeration of the app has a type name, its value names in declaration order and the
// texts by which records write it to JSON (the names, unless a table is given).
template <class E>
struct EnumTraits;

template <class E>
concept AppEnum = requires {
  EnumTraits<E>::typeName;
  EnumTraits<E>::names;
};

namespace detail {

constexpr std::size_t countEnumNames(std::string_view list) {
  std::size_t n = 1;
  for (char c : list) n += c == ',';
  return n;
}

// Splits the stringized enumerator list; a trailing "_" marks a C++ keyword ("default_").
template <std::size_t N>
constexpr std::array<std::string_view, N> splitEnumNames(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t k = 0;
  while (k < N) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\n')) list.remove_prefix(1);
    std::size_t end = list.find(',');
    std::string_view item = list.substr(0, end);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\n')) item.remove_suffix(1);
    if (!item.empty() && item.back() == '_') item.remove_suffix(1);
    out[k++] = item;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace detail

// The JSON texts of an enumeration; specialized where they differ from the value names.
template <class E>
struct EnumJsonTexts {
  static constexpr const auto& texts = EnumTraits<E>::names;
};

template <AppEnum E>
constexpr std::size_t enumCount() {
  return EnumTraits<E>::names.size();
}
template <AppEnum E>
constexpr std::string_view enumName(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}
template <AppEnum E>
constexpr std::string_view enumJsonText(E value) {
  return EnumJsonTexts<E>::texts[static_cast<std::size_t>(value)];
}
template <AppEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}
template <AppEnum E>
constexpr std::optional<E> enumFromJsonText(std::string_view text) {
  const auto& texts = EnumJsonTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
// "Mode.rule"
template <AppEnum E>
std::string enumText(E value) {
  std::string out(EnumTraits<E>::typeName);
  out += '.';
  out += enumName(value);
  return out;
}
// The texts joined by ", ", as the reading errors list them.
template <class Texts>
std::string joinTexts(const Texts& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace tessik::app

// Declares `enum class Type { values... }` with its traits, at namespace tessik::app scope.
#define TESSIK_APP_ENUM(Type, ...)                                                   \
  enum class Type { __VA_ARGS__ };                                                   \
  template <>                                                                        \
  struct EnumTraits<Type> {                                                          \
    static constexpr std::string_view typeName = #Type;                              \
    static constexpr auto names =                                                    \
        ::tessik::app::detail::splitEnumNames<::tessik::app::detail::countEnumNames( \
            #__VA_ARGS__)>(#__VA_ARGS__);                                            \
  }

// Gives an enumeration JSON texts other than its value names, in declaration order.
#define TESSIK_APP_ENUM_TEXTS(Type, ...)                                                    \
  template <>                                                                               \
  struct EnumJsonTexts<Type> {                                                              \
    static constexpr std::array<std::string_view, EnumTraits<Type>::names.size()> texts = { \
        __VA_ARGS__};                                                                       \
  }
