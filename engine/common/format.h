#pragma once
// Text forms of values as the engine's messages print them, on top of fmt:
//  - a list in its default form: "[a b c]" (elements in their default form, space-separated,
//    nested lists likewise);
//  - a boolean: "true" / "false";
//  - a duration: "1.5s", "250ms", "1m30s", "2h0m0s", "1.5µs", "0s" (hours, minutes and
//    seconds from one second up; otherwise the largest of ms, µs, ns that keeps a whole part;
//    fractions without trailing zeros);
//  - a point in time: RFC 3339 in the local zone, "2024-05-01T12:30:05.25+02:00" (fraction to
//    the nanosecond without trailing zeros and left out when zero; "Z" when the offset is zero).

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessik::format {

std::string Duration(std::chrono::nanoseconds d);

template <typename Rep, typename Period>
std::string Duration(std::chrono::duration<Rep, Period> d) {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string Rfc3339Nano(SysNanos t);
// Rfc3339Nano written at the end of `out`.
void AppendRfc3339Nano(std::string& out, SysNanos t);

inline std::string_view Bool(bool value) {
  return value ? "true" : "false";
}

namespace detail {

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept ListLike = std::ranges::input_range<const T> && !TextLike<T>;

template <typename T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (TextLike<T>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += Bool(value);
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, element);
    }
    out += ']';
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace detail

// "[a b c]"
template <typename Range>
requires detail::ListLike<Range> std::string List(const Range& range) {
  std::string out;
  detail::AppendValue(out, range);
  return out;
}

// Lets a list stand in a format string: fmt::format("got {}", ListOf(items)).
template <typename Range>
struct ListView {
  const Range& range;
};
template <typename Range>
requires detail::ListLike<Range> ListView<Range> ListOf(const Range& range) {
  return {range};
}

// Lets a duration stand in a format string in the form above: fmt::format("{}", Dur(d)).
struct DurationView {
  std::chrono::nanoseconds value;
};
template <typename Rep, typename Period>
DurationView Dur(std::chrono::duration<Rep, Period> d) {
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(d)};
}

}  // namespace tessik::format

template <typename Range>
struct fmt::formatter<tessik::format::ListView<Range>> : fmt::formatter<std::string_view> {
  auto format(const tessik::format::ListView<Range>& view, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessik::format::List(view.range), ctx);
  }
};

template <>
struct fmt::formatter<tessik::format::DurationView> : fmt::formatter<std::string_view> {
  auto format(const tessik::format::DurationView& view, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessik::format::Duration(view.value), ctx);
  }
};
