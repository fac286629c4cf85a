#pragma once
// Generic configuration values: what a YAML or JSON reader produces when it does not know
// the shape in advance (mappings that keep their written order, lists, texts, numbers,
// booleans, null). Represented as nlohmann's ordered JSON value.

#include <nlohmann/json_fwd.hpp>
#include <string>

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
// expansion beyond ten times the document's own nodes (at least 100,000 values: "yaml: too many
// alias expansions"), so hostile content cannot exhaust memory or stack.
Result<Value> ValueFromYaml(const YAML::Node& node);
// A generic value as a YAML node (mappings in their order).
YAML::Node ValueToYaml(const Value& value);
// The default text form of a value: a text unchanged, a number in decimal, true or false,
// "<nil>" for null, and the JSON text of a list or mapping.
std::string ValueText(const Value& value);

}  // namespace tessik::utils
