#include "model/json.h"

namespace tessik::app {

ReadError::ReadError(std::string message, std::string path)
    : message_(std::move(message)), path_(std::move(path)) {
  refresh();
}

void ReadError::prependKey(std::string_view key) {
  if (path_.empty() || path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, std::string(key) + ".");
  }
  refresh();
}

void ReadError::prependIndex(std::size_t index) {
  const bool dot = !path_.empty() && path_.front() != '[';
  // Appended piece by piece: GCC 12 misreads a literal put before a temporary string (an
  // insert at its front) as an overlapping copy and warns in optimised builds.
  std::string prefix = "[";
  prefix += std::to_string(index);
  prefix += dot ? "]." : "]";
  path_.insert(0, prefix);
  refresh();
}

void ReadError::refresh() {
  what_ = path_.empty() ? message_ : path_ + ": " + message_;
}

std::string jsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

void throwKindError(std::string_view expected, const Json& found) {
  throw ReadError("expected " + std::string(expected) + ", found " + jsonKind(found));
}

std::string dumpJson(const Json& value) {
  // Invalid UTF-8 in a text is replaced rather than failing the whole write.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseJson(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tessik::app
