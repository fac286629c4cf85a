#include "constant/json_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utils/json.h"

namespace tessik::constant {

std::string JoinJSONFields(JSONFields fields) {
  // Sorts positions rather than the fields (no string moves); equal keys keep their order.
  std::vector<uint32_t> order(fields.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&fields](uint32_t a, uint32_t b) {
    const int c = fields[a].Key.compare(fields[b].Key);
    return c < 0 || (c == 0 && a < b);
  });
  size_t size = 2;
  for (const auto& f : fields) size += f.Key.size() + f.Value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    const JSONField& f = fields[order[i]];
    if (i + 1 < order.size() && fields[order[i + 1]].Key == f.Key) continue;
    if (!first) out += ',';
    first = false;
    utils::AppendQuotedJSON(out, f.Key);
    out += ':';
    out += f.Value;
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

bool FieldsAreFixed(const ProxyAdapter& adapter) {
  const auto* source = dynamic_cast<const JSONFieldsSource*>(&adapter);
  return source != nullptr && source->FieldsAreFixed();
}

}  // namespace tessik::constant
