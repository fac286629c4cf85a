#include "common/utils/value.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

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

// YAML's merge key: a plain "<<" (a quoted one is an ordinary key) or one tagged !!merge.
bool IsMergeKey(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar() != "<<") return false;
  return key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge";
}

int LineOf(const YAML::Node& node) {
  return node.Mark().line + 1;
}

// Builds the generic value of one YAML document tree. Aliases share their anchor's node in
// the tree, so a document of a few hundred bytes can stand for billions of values: the build
// stops once it has produced more than a fixed multiple of the document's own nodes. Nesting
// is bounded too, which also stops an alias that refers to a node containing it. A collection
// that aliases name is built once and copied for its later uses.
class YamlValueBuilder {
 public:
  Result<Value> Build(const YAML::Node& root) {
    Status counted = Count(root, 0);
    if (!counted) return Fail(counted.error());
    budget_ = std::max(kExpansionFloor, kExpansionMultiple * documentNodes_);
    return Convert(root, 0);
  }

 private:
  // Deeper than any configuration needs. The YAML reader refuses text nested about twice as
  // deep; aliases and merges can nest further, or refer to a node that contains them.
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kExpansionMultiple = 10;
  static constexpr size_t kExpansionFloor = 100000;

  struct Collection {
    YAML::Node node;
    bool shared = false;  // met again through an alias
    std::optional<Value> built;
    size_t values = 0;  // values produced to build it
  };

  static Error DepthError() { return Errorf("yaml: exceeded max depth of {}", kMaxDepth); }

  // The record of a collection node read from text, made on its first visit. Nodes with the
  // same start are told apart by identity (a mapping and its first key start together).
  Collection* Find(const YAML::Node& node, bool& created) {
    created = false;
    const YAML::Mark mark = node.Mark();
    if (mark.pos < 0) return nullptr;  // built by a program, not read from text
    auto& sameStart = collections_[(static_cast<uint64_t>(mark.pos) << 1) |
                                   static_cast<uint64_t>(node.Type() == YAML::NodeType::Map)];
    for (Collection& other : sameStart) {
      if (other.node.is(node)) return &other;
    }
    created = true;
    Collection& fresh = sameStart.emplace_back();
    fresh.node = node;
    return &fresh;
  }

  // Counts the document's own nodes: every collection once, however many aliases name it.
  Status Count(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return Fail(DepthError());
    ++documentNodes_;
    if (!node.IsDefined() || !(node.IsSequence() || node.IsMap())) return {};
    bool created = false;
    if (Collection* known = Find(node, created); known != nullptr && !created) {
      known->shared = true;
      return {};
    }
    for (const auto& element : node) {
      if (node.IsMap()) {
        ++documentNodes_;
        Status st = Count(element.second, depth + 1);
        if (!st) return st;
      } else {
        Status st = Count(element, depth + 1);
        if (!st) return st;
      }
    }
    return {};
  }

  Status Produce() {
    if (++produced_ > budget_) return Fail(Error::New("yaml: too many alias expansions"));
    return {};
  }

  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return Fail(DepthError());
    Status st = Produce();
    if (!st) return Fail(st.error());
    // A lookup of a missing key yields an invalid node; it reads as a missing value.
    if (!node.IsDefined()) return Value(nullptr);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value(nullptr);
      case YAML::NodeType::Scalar:
        return ScalarValue(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        return ConvertCollection(node, depth);
    }
    return Value(nullptr);
  }

  Result<Value> ConvertCollection(const YAML::Node& node, int depth) {
    bool created = false;
    Collection* known = Find(node, created);
    if (known != nullptr && known->shared && known->built.has_value()) {
      // Counted as if built again: the copy costs what a build would.
      if (produced_ + known->values > budget_) {
        return Fail(Error::New("yaml: too many alias expansions"));
      }
      produced_ += known->values;
      return *known->built;
    }
    const size_t before = produced_;
    Result<Value> value = node.IsMap() ? ConvertMap(node, depth) : ConvertList(node, depth);
    if (value && known != nullptr && known->shared) {
      known->values = produced_ - before;
      known->built = *value;
    }
    return value;
  }

  Result<Value> ConvertList(const YAML::Node& node, int depth) {
    Value list = Value::array();
    for (const YAML::Node& element : node) {
      auto value = Convert(element, depth + 1);
      if (!value) return value;
      list.push_back(std::move(*value));
    }
    return list;
  }

  // Keys written in the mapping win over merged ones wherever they stand; among merged maps
  // the earlier one wins.
  Result<Value> ConvertMap(const YAML::Node& node, int depth) {
    std::vector<std::string> written;
    bool hasMerge = false;
    for (const auto& pair : node) {
      if (IsMergeKey(pair.first)) {
        hasMerge = true;
      } else if (pair.first.IsScalar()) {
        written.push_back(pair.first.Scalar());
      }
    }
    if (hasMerge) std::sort(written.begin(), written.end());

    Value map = Value::object();
    for (const auto& pair : node) {
      if (hasMerge && IsMergeKey(pair.first)) {
        Status st = Merge(map, pair.first, pair.second, written, depth);
        if (!st) return Fail(st.error());
        continue;
      }
      if (!pair.first.IsScalar()) {
        return Fail(Errorf("line {}: mapping key must be a scalar", LineOf(pair.first)));
      }
      Status st = Produce();
      if (!st) return Fail(st.error());
      auto value = Convert(pair.second, depth + 1);
      if (!value) return value;
      map[pair.first.Scalar()] = std::move(*value);
    }
    return map;
  }

  Status Merge(Value& map, const YAML::Node& key, const YAML::Node& source,
               const std::vector<std::string>& written, int depth) {
    std::vector<YAML::Node> sources;
    if (source.IsMap()) {
      sources.push_back(source);
    } else if (source.IsSequence()) {
      for (const YAML::Node& element : source) {
        if (!element.IsMap()) return Fail(MergeError(key));
        sources.push_back(element);
      }
    } else {
      return Fail(MergeError(key));
    }
    for (const YAML::Node& one : sources) {
      auto merged = Convert(one, depth + 1);
      if (!merged) return Fail(merged.error());
      for (auto& [name, value] : merged->items()) {
        if (std::binary_search(written.begin(), written.end(), name)) continue;
        if (map.contains(name)) continue;
        map[name] = std::move(value);
      }
    }
    return {};
  }

  static Error MergeError(const YAML::Node& key) {
    return Errorf("yaml: line {}: map merge requires map or sequence of maps as the value",
                  LineOf(key));
  }

  // Collections by their start in the text; the deque keeps records in place as it grows.
  std::unordered_map<uint64_t, std::deque<Collection>> collections_;
  size_t documentNodes_ = 0;
  size_t produced_ = 0;
  size_t budget_ = 0;
};

}  // namespace

Result<Value> ValueFromYaml(const YAML::Node& node) {
  return YamlValueBuilder().Build(node);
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
