#pragma once
// Generic configuration values: what a YAML or JSON reader produces when it does not know
// the shape in advance (mappings that keep their written order, lists, texts, numbers,
// booleans, null). Represented as nlohmann's ordered JSON value.

#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace YAML {
class Node;
}

namespace tessik::utils {

using Value = nlohmann::ordered_json;

// A YAML node as a generic value. Plain scalars are typed as YAML 1.2's core schema reads them
// (null, true/false, integers in decimal, 0x, 0o or 0b form, floats, .inf, .nan; "0123" is 123,
// "yes" is text, an integer above the signed range is unsigned), every other scalar is text;
// mappings keep their document order. Merge keys are applied: "<<: *a" or "<<: [*a, *b]" adds
// the entries of the named mappings that the mapping does not write itself, an earlier mapping
// winning over a later one; a quoted "<<" is an ordinary key.
// Fails for a mapping key that is not a scalar, a merge value that is not a mapping or a list of
// mappings ("yaml: line %d: map merge requires ..."), nesting deeper than 256 levels, and alias
// expansion beyond ten times the document's own nodes (at least 100,000 values) or beyond ten
// times the document's bytes (at least 1 MiB, at most 128 MiB of scalar text: "yaml: too many
// alias expansions"), so hostile content cannot exhaust memory or stack. Mappings are built in
// time linear in their entries; a key written twice keeps its first place and the later value.
Result<Value> ValueFromYaml(const YAML::Node& node);
// The same for the first document of a YAML text (null for a text without one), read without
// building a node tree first; syntax errors read "yaml: line %d: <problem>". `rootLine`, when
// given, receives the line on which the document's root node starts.
Result<Value> ValueFromYamlText(std::string_view text, int* rootLine = nullptr);
// The first JSON value of the text, read the same way (mappings in linear time, in written
// order, a repeated key keeping its first place and taking the later value). With `wholeText`
// anything but white space after the value fails; without, reading stops after it. Failures
// carry the JSON reader's own text.
Result<Value> ValueFromJson(std::string_view text, bool wholeText = true);
// A generic value as a YAML node (mappings in their order).
YAML::Node ValueToYaml(const Value& value);
// The default text form of a value: a text unchanged, a number in decimal, true or false,
// "<nil>" for null, and the JSON text of a list or mapping.
std::string ValueText(const Value& value);

// Builds a mapping whose entries arrive one by one, in time linear in their count (the value
// type's own insert searches its entries each time): a key set again keeps its first place and
// takes the new value, as the value type's insert does.
class MappingBuilder {
 public:
  MappingBuilder();
  ~MappingBuilder();
  MappingBuilder(MappingBuilder&&) noexcept;
  MappingBuilder& operator=(MappingBuilder&&) noexcept;

  void Set(std::string key, Value value);
  bool Contains(const std::string& key) const;
  // The mapping in first-set order; the builder is empty afterwards.
  Value Take();

 private:
  // Small mappings are searched; the index is built once they grow past this.
  static constexpr size_t kIndexFrom = 16;
  // Keys never move once added, so the index refers to their text.
  std::deque<std::string> keys_;
  std::vector<Value> values_;
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace tessik::utils
