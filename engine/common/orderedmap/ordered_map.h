#pragma once
// `OrderedMap`: a map that remembers the order in which keys were first set and keeps it
// through YAML and JSON reading and writing. Configuration maps whose entries are matched
// in written order (the DNS "nameserver-policy" settings) are read into one, so the first
// matching entry wins as the user wrote it.
//
// Replacing the value of a present key keeps its position. There is no removal.
// Not thread-safe: filled by one task while the configuration is parsed, read afterwards.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/utils/value.h"

namespace tessik::orderedmap {

// The error of a lookup that requires the key; its text is "missing key: %v".
template <typename K>
struct KeyNotFoundError {
  K MissingKey;
  std::string Text() const { return fmt::format("missing key: {}", MissingKey); }
};

namespace detail {
// JSON text of a key and of a value as the JSON writer escapes them, "<", ">" and "&" as
// \u003c, \u003e and \u0026 (so the text can be embedded in HTML safely).
std::string JsonText(const utils::Value& value);
// Parses the text as one JSON object, reading nothing after its closing brace.
Result<utils::Value> ParseJsonObject(std::string_view text);
// The number of the kind of a YAML node, as reported in errors (1 document, 2 sequence,
// 4 mapping, 8 scalar).
int YamlKindNumber(const YAML::Node& node);
}  // namespace detail

template <typename K, typename V>
class OrderedMap {
 public:
  class Pair {
   public:
    K Key;
    V Value;
    // The following pair in order, or null after the last.
    Pair* Next() const { return next_; }

   private:
    friend class OrderedMap;
    Pair(K key, V value) : Key(std::move(key)), Value(std::move(value)) {}
    Pair* next_ = nullptr;
  };

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) { *this = other; }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this == &other) return *this;
    list_.clear();
    pairs_.clear();
    last_ = nullptr;
    for (const Pair* p = other.Oldest(); p != nullptr; p = p->Next()) Set(p->Key, p->Value);
    made_ = other.made_;
    return *this;
  }
  OrderedMap(OrderedMap&& other) noexcept { *this = std::move(other); }
  OrderedMap& operator=(OrderedMap&& other) noexcept {
    if (this == &other) return *this;
    // List nodes keep their addresses when the list moves, so the links stay valid.
    pairs_ = std::exchange(other.pairs_, {});
    list_ = std::exchange(other.list_, {});
    last_ = std::exchange(other.last_, nullptr);
    made_ = std::exchange(other.made_, false);
    return *this;
  }

  size_t Len() const { return pairs_.size(); }

  // (value, true), or (empty value, false).
  std::pair<V, bool> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    return {it->second->Value, true};
  }

  // A present key keeps its place and gets the new value: returns (old value, true). A new
  // key goes to the end: returns (empty value, false).
  std::pair<V, bool> Set(K key, V value) {
    made_ = true;
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      V old = std::exchange(it->second->Value, std::move(value));
      return {std::move(old), true};
    }
    Pair& pair = list_.emplace_back(Pair(key, std::move(value)));
    if (last_ != nullptr) last_->next_ = &pair;
    last_ = &pair;
    pairs_.emplace(std::move(key), &pair);
    return {V{}, false};
  }

  // The first pair in order, or null for an empty map.
  Pair* Oldest() { return list_.empty() ? nullptr : &list_.front(); }
  const Pair* Oldest() const { return list_.empty() ? nullptr : &list_.front(); }

  // "null" for a map that was never filled; else the pairs in order as a JSON object.
  std::string MarshalJSON() const requires std::same_as<K, std::string> {
    if (!made_) return "null";
    std::string out = "{";
    for (const Pair* p = Oldest(); p != nullptr; p = p->Next()) {
      if (p != Oldest()) out += ',';
      out += detail::JsonText(utils::Value(p->Key));
      out += ':';
      out += detail::JsonText(utils::Value(p->Value));
    }
    out += '}';
    return out;
  }

  // Reads one JSON object, setting its members in order: a key given twice keeps its first
  // place and takes the later value.
  Status UnmarshalJSON(std::string_view text) requires std::same_as<K, std::string> {
    auto object = detail::ParseJsonObject(text);
    if (!object) return Fail(object.error());
    made_ = true;
    for (auto& [key, value] : object->items()) {
      Status set = SetFromValue(key, std::move(value));
      if (!set) return set;
    }
    return {};
  }

  // A mapping node with the pairs in order; a null node for a map that was never filled.
  YAML::Node MarshalYAML() const {
    if (!made_) return YAML::Node(YAML::NodeType::Null);
    YAML::Node mapping(YAML::NodeType::Map);
    for (const Pair* p = Oldest(); p != nullptr; p = p->Next()) {
      mapping.force_insert(YAML::Node(p->Key), utils::ValueToYaml(utils::Value(p->Value)));
    }
    return mapping;
  }

  // Reads a mapping node, setting its pairs in document order.
  Status UnmarshalYAML(const YAML::Node& node) {
    if (!node.IsMap()) {
      return Fail(
          Errorf("pipeline must contain YAML mapping, has {}", detail::YamlKindNumber(node)));
    }
    made_ = true;
    for (const auto& entry : node) {
      K key;
      try {
        key = entry.first.template as<K>();
      } catch (const YAML::Exception& e) {
        return Fail(
            Errorf("line {}: cannot read mapping key: {}", entry.first.Mark().line + 1, e.msg));
      }
      auto value = utils::ValueFromYaml(entry.second);
      if (!value) return Fail(value.error());
      Status set = SetFromValue(std::move(key), std::move(*value));
      if (!set) return set;
    }
    return {};
  }

 private:
  Status SetFromValue(K key, utils::Value&& value) {
    if constexpr (std::same_as<V, utils::Value>) {
      Set(std::move(key), std::move(value));
    } else {
      try {
        Set(std::move(key), value.get<V>());
      } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("cannot read value of {}: {}", key, e.what()));
      }
    }
    return {};
  }

  std::unordered_map<K, Pair*> pairs_;
  std::list<Pair> list_;  // insertion order; nodes never move
  Pair* last_ = nullptr;
  bool made_ = false;  // set once filled or read into; a never-filled map writes as null
};

}  // namespace tessik::orderedmap
