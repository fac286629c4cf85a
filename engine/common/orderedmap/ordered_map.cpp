#include "common/orderedmap/ordered_map.h"

#include "common/utils/json.h"

namespace tessik::orderedmap::detail {

std::string JsonText(const utils::Value& value) {
  return utils::DumpJSON(value);
}

Result<utils::Value> ParseJsonObject(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return Fail("expect JSON object open with '{'");
  }
  // One value is read; whatever follows it stays unread.
  auto object = utils::ValueFromJson(text.substr(first), false);
  if (!object) return Fail(object.error());
  if (!object->is_object()) return Fail("expect JSON object close with '}'");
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
