#include "common/utils/ranges.h"

#include <charconv>

namespace tessik::utils {

namespace {

constexpr size_t kMaxRangeItems = 28;
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(cutset);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    const size_t at = text.find(separator, begin);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
}

}  // namespace

const Error& ErrIntRanges() {
  static const Error& err = *new Error(Error::New("intRanges error"));
  return err;
}

namespace detail {

Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view text, uint64_t max) {
  const std::string_view item = Trim(text, kWhiteSpace);
  if (item.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  auto invalid = [&] { return Fail(Errorf("invalid range: {}", item)); };
  const std::vector<std::string_view> pieces = Split(item, '-');
  if (pieces.size() > 2) return invalid();
  uint64_t bounds[2] = {0, 0};
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view digits = Trim(pieces[i], "[ ]");
    if (digits.empty()) return invalid();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bounds[i]);
    if (ec != std::errc() || end != digits.data() + digits.size() || bounds[i] > max) {
      return invalid();
    }
  }
  if (pieces.size() == 1) return std::pair{bounds[0], bounds[0]};
  return std::pair{std::min(bounds[0], bounds[1]), std::max(bounds[0], bounds[1])};
}

Result<std::vector<std::string_view>> SplitRangeList(std::string_view text) {
  const std::string_view trimmed = Trim(text, kWhiteSpace);
  std::vector<std::string_view> items;
  if (trimmed.empty() || trimmed == "*") return items;
  // "," and "/" separate items alike.
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '/' || trimmed[i] == ',') {
      parts.push_back(trimmed.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (parts.size() > kMaxRangeItems) {
    return Fail(Error::WithCause(
        fmt::format("{}, too many ranges to use, maximum support 28 ranges", ErrIntRanges()),
        ErrIntRanges()));
  }
  for (std::string_view part : parts) {
    if (!part.empty()) items.push_back(part);
  }
  return items;
}

}  // namespace detail

}  // namespace tessik::utils
