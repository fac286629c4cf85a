#include "common/utils/json.h"

#include <algorithm>
#include <array>

namespace tessik::utils {

namespace {

// Whether the text holds anything HTMLSafeJSON would change, so the common case copies once.
bool NeedsEscape(std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') return true;
    if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string HTMLSafeJSON(std::string_view json) {
  std::string out;
  AppendHTMLSafeJSON(out, json);
  return out;
}

void AppendHTMLSafeJSON(std::string& out, std::string_view json) {
  if (!NeedsEscape(json)) {
    out += json;
    return;
  }
  out.reserve(out.size() + json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

std::string DumpJSON(const nlohmann::json& value) {
  auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return NeedsEscape(text) ? HTMLSafeJSON(text) : text;
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  auto text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return NeedsEscape(text) ? HTMLSafeJSON(text) : text;
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  AppendQuotedJSON(out, text);
  return out;
}

namespace {

// Anything the writer escapes, replaces or makes HTML-safe: such text takes the full path.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> table{};
  for (size_t u = 0; u < table.size(); ++u) {
    table[u] = u < 0x20 || u >= 0x80 || u == '"' || u == '\\' || u == '<' || u == '>' || u == '&';
  }
  return table;
}();

}  // namespace

bool PlainJSON(std::string_view text) {
  for (const char c : text) {
    if (kNotPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void AppendQuotedJSON(std::string& out, std::string_view text) {
  if (!PlainJSON(text)) {
    out += DumpJSON(nlohmann::json(text));
    return;
  }
  // One growth of `out` for the quotes and the text: records quote some twenty short fields.
  const size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  *p = '"';
  std::copy(text.begin(), text.end(), p + 1);
  p[text.size() + 1] = '"';
}

}  // namespace tessik::utils
