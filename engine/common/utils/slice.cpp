#include "common/utils/slice.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace tessik::utils {

namespace {
Error FormatError() {
  return Error::New("value format error, must be string or array");
}
}  // namespace

Result<std::vector<std::string>> ToStringSlice(const Value& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return Fail(FormatError());
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Value& element : value) texts.push_back(ValueText(element));
  return texts;
}

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& node) {
  auto value = ValueFromYaml(node);
  if (!value) return Fail(value.error());
  return ToStringSlice(*value);
}

}  // namespace tessik::utils
