#include "common/utils/value.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace tessik::utils {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers of YAML's core schema: optional sign, then decimal digits or a 0x, 0o or 0b
// prefix with digits of that base.
std::optional<Value> IntegerValue(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    const char kind = digits[1];
    if (kind == 'x' || kind == 'X') base = 16;
    if (kind == 'o' || kind == 'O') base = 8;
    if (kind == 'b' || kind == 'B') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value(static_cast<int64_t>(magnitude));
    }
    return Value(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return Value(static_cast<int64_t>(0 - magnitude));
  }
  return std::nullopt;
}

std::optional<Value> FloatValue(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), parsed);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  (void)end;
  return Value(sign * parsed);
}

Value PlainScalar(const std::string& text) {
  if (IsNullWord(text)) return Value(nullptr);
  if (auto b = BoolWord(text)) return Value(*b);
  if (auto i = IntegerValue(text)) return *i;
  if (auto f = FloatValue(text)) return *f;
  return Value(text);
}

Value ScalarValue(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "?" marks a plain scalar; "!" a quoted or block one, which is always text.
  if (tag == "?") return PlainScalar(text);
  if (tag.starts_with(kTagPrefix)) {
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") {
      return PlainScalar(text);
    }
  }
  return Value(text);
}

}  // namespace

Result<Value> ValueFromYaml(const YAML::Node& node) {
  // A lookup of a missing key yields an invalid node; it reads as a missing value.
  if (!node.IsDefined()) return Value(nullptr);
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar:
      return ScalarValue(node);
    case YAML::NodeType::Sequence: {
      Value list = Value::array();
      for (const YAML::Node& element : node) {
        auto value = ValueFromYaml(element);
        if (!value) return value;
        list.push_back(std::move(*value));
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Value map = Value::object();
      for (const auto& pair : node) {
        if (!pair.first.IsScalar()) {
          return Fail(Errorf("line {}: mapping key must be a scalar", pair.first.Mark().line + 1));
        }
        auto value = ValueFromYaml(pair.second);
        if (!value) return value;
        map[pair.first.Scalar()] = std::move(*value);
      }
      return map;
    }
  }
  return Value(nullptr);
}

YAML::Node ValueToYaml(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, element] : value.items()) map[key] = ValueToYaml(element);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node list(YAML::NodeType::Sequence);
      for (const auto& element : value) list.push_back(ValueToYaml(element));
      return list;
    }
    case nlohmann::json::value_t::string: {
      // "!" marks a non-plain scalar: read back, it stays text even when it looks like a
      // number or a boolean.
      YAML::Node text(value.get_ref<const std::string&>());
      text.SetTag("!");
      return text;
    }
    default: {
      std::string text = ValueText(value);
      if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) text = ".nan";
        if (std::isinf(d)) text = d > 0 ? ".inf" : "-.inf";
      }
      YAML::Node scalar(text);
      scalar.SetTag("?");  // plain: resolved as a number or boolean again
      return scalar;
    }
  }
}

std::string ValueText(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", d);
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return value.dump();
  }
}

}  // namespace tessik::utils
