#pragma once
// JSON output as the engine's readers expect it: "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026 and U+2028/U+2029 escaped (the text may be embedded in HTML or a
// script), invalid UTF-8 replaced by U+FFFD rather than failing the whole document, and no
// white space. nlohmann::json writes object keys in byte order, ordered_json in insertion
// order.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessik::utils {

std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);
// `text` as a JSON string.
std::string QuoteJSON(std::string_view text);
// Appends QuoteJSON(text) to `out`; plain ASCII text is copied without building a JSON value,
// since writers of long documents quote thousands of names.
void AppendQuotedJSON(std::string& out, std::string_view text);
// True when AppendQuotedJSON writes `text` between its quotes as it stands (printable ASCII
// with nothing to escape or make HTML-safe).
bool PlainJSON(std::string_view text);
// A JSON text from another writer with the escapes above applied; valid JSON stays valid,
// since the escaped characters can only occur inside strings.
std::string HTMLSafeJSON(std::string_view json);
// Appends HTMLSafeJSON(json) to `out`.
void AppendHTMLSafeJSON(std::string& out, std::string_view json);

}  // namespace tessik::utils
