#include "common/atomic/atomic.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace tessik::atomic {

namespace {

Result<nlohmann::json> ParseJSON(std::string_view text) {
  auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) return Fail(Errorf("json: invalid JSON {}", text));
  return json;
}

}  // namespace

std::string Bool::String() const {
  return Load() ? "true" : "false";
}

std::string Bool::MarshalJSON() const {
  return String();
}

Status Bool::UnmarshalJSON(std::string_view text) {
  auto json = ParseJSON(text);
  if (!json) return Fail(json.error());
  if (!json->is_boolean()) {
    return Fail(Errorf("json: cannot unmarshal {} into bool", json->type_name()));
  }
  Store(json->get<bool>());
  return {};
}

YAML::Node Bool::MarshalYAML() const {
  return YAML::Node(Load());
}

Status Bool::UnmarshalYAML(const YAML::Node& node) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return Fail(Errorf("yaml: cannot unmarshal {} into bool",
                       node.IsScalar() ? node.Scalar() : std::string("a non-scalar")));
  }
  Store(value);
  return {};
}

std::string Int64::String() const {
  return std::to_string(Load());
}

std::string Int64::MarshalJSON() const {
  return String();
}

Status Int64::UnmarshalJSON(std::string_view text) {
  auto json = ParseJSON(text);
  if (!json) return Fail(json.error());
  if (json->is_number_integer() && !json->is_number_unsigned()) {
    Store(json->get<int64_t>());
    return {};
  }
  if (json->is_number_unsigned()) {
    auto value = json->get<uint64_t>();
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      Store(static_cast<int64_t>(value));
      return {};
    }
  }
  return Fail(Errorf("json: cannot unmarshal {} into int64",
                     json->is_number() ? "number " + json->dump() : json->type_name()));
}

YAML::Node Int64::MarshalYAML() const {
  return YAML::Node(Load());
}

Status Int64::UnmarshalYAML(const YAML::Node& node) {
  int64_t value = 0;
  if (!node.IsScalar() || !YAML::convert<int64_t>::decode(node, value)) {
    return Fail(Errorf("yaml: cannot unmarshal {} into int64",
                       node.IsScalar() ? node.Scalar() : std::string("a non-scalar")));
  }
  Store(value);
  return {};
}

}  // namespace tessik::atomic
