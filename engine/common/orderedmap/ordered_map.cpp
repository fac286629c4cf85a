#include "common/orderedmap/ordered_map.h"

#include <sstream>

namespace tessik::orderedmap::detail {

std::string JsonText(const utils::Value& value) {
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the whole document.
  const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    // These characters can only occur inside strings, so escaping them keeps valid JSON.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<utils::Value> ParseJsonObject(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return Fail("expect JSON object open with '{'");
  }
  // Reading from a stream parses one value and leaves whatever follows it unread.
  std::istringstream in{std::string(text.substr(first))};
  utils::Value object;
  try {
    in >> object;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!object.is_object()) return Fail("expect JSON object close with '}'");
  return object;
}

int YamlKindNumber(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return 2;
    case YAML::NodeType::Map:
      return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null:
      return 8;
    case YAML::NodeType::Undefined:
      return 0;
  }
  return 0;
}

}  // namespace tessik::orderedmap::detail
