#include "constant/json_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utils/json.h"

namespace tessik::constant {

std::string JoinJSONFields(JSONFields fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const JSONField& a, const JSONField& b) { return a.Key < b.Key; });
  size_t size = 2;
  for (const auto& f : fields) size += f.Key.size() + f.Value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].Key == fields[i].Key) continue;
    if (!first) out += ',';
    first = false;
    utils::AppendQuotedJSON(out, fields[i].Key);
    out += ':';
    out += fields[i].Value;
  }
  out += '}';
  return out;
}

Result<JSONFields> FieldsOf(const ProxyAdapter& adapter) {
  if (const auto* source = dynamic_cast<const JSONFieldsSource*>(&adapter)) {
    return source->MarshalFields();
  }
  auto text = adapter.MarshalJSON();
  if (!text) return Fail(text.error());
  JSONFields fields;
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return fields;
  for (const auto& [key, value] : parsed.items()) fields.push_back({key, utils::DumpJSON(value)});
  return fields;
}

}  // namespace tessik::constant
