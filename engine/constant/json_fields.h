#pragma once
// The JSON object of a proxy-list entry as a list of keys with their values already written.
// The proxy list adds its own keys to an adapter's and sorts them once, instead of parsing the
// adapter's text back into a document for every entry.

#include <string>
#include <vector>

#include "common/error.h"
#include "constant/adapters.h"

namespace tessik::constant {

// One key with its value as JSON text, as utils::DumpJSON writes it (HTML-safe).
struct JSONField {
  std::string Key;
  std::string Value;
};
using JSONFields = std::vector<JSONField>;

// The object of the fields sorted by key (byte order); of equal keys the last one given wins.
std::string JoinJSONFields(JSONFields fields);

// Implemented by adapters that can give their MarshalJSON object as fields.
class JSONFieldsSource {
 public:
  virtual ~JSONFieldsSource() = default;
  // The keys of MarshalJSON's object, in any order.
  virtual Result<JSONFields> MarshalFields() const = 0;
  // Whether MarshalFields gives the same fields for the adapter's whole life (a group's
  // choice and members move, a protocol adapter's settings do not). Callers may then keep
  // the text instead of writing it again for every list.
  virtual bool FieldsAreFixed() const { return false; }
};

// The adapter's fields: its own when it has them, else read from its MarshalJSON text (a text
// that is no object gives none).
Result<JSONFields> FieldsOf(const ProxyAdapter& adapter);
// Whether the adapter's fields are fixed (false when it cannot say).
bool FieldsAreFixed(const ProxyAdapter& adapter);

}  // namespace tessik::constant
