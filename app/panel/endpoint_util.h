#pragma once

// The shared steps of the panel operations: building requests and reading the reply envelope
// {"message", "data"}. Private to app/panel.

#include <string>
#include <utility>
#include <vector>

#include "panel/panel_client.h"

namespace tessik::app::panel::endpoint {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keys and values in turn: GCC 12 cannot take a braced list holding text literals inside a
// coroutine, so the operations build their fields and bodies through these.
template <class... A>
Fields fieldsOf(A&&... kv) {
  std::vector<std::string> flat{std::string(std::forward<A>(kv))...};
  Fields out;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
  return out;
}
Json objectOf(const Fields& fields);
Json wrapData(const Json& data);

HttpRequest get(std::string path, bool everyStatus, Fields query = {});
HttpRequest form(std::string method, std::string path, const Fields& fields, bool everyStatus);
HttpRequest json(std::string path, const Json& body, bool everyStatus);

[[noreturn]] void fail(const std::string& text);
[[noreturn]] void failKey(const char* key);

// The body's entry; fails when the body is not a map (reading it is then itself a failure).
const Json* entry(const HttpResponse& r, const char* key);
bool isNull(const Json* v);
// Body present, "message" not null and "data" null.
bool refusal(const HttpResponse& r);
// Body present, "message" not null, and "data" null or the status not 200.
bool refusalOrStatus(const HttpResponse& r);
// Status 200, body present, "data" not null.
bool success(const HttpResponse& r);
// The text form of "message" (for a refusal).
std::string messageText(const HttpResponse& r);
std::string trim(std::string s);
// A boolean unchanged; anything else true unless it is the number 0.
bool boolReadingNonZero(const Json& data);
// A boolean unchanged; a text "true" in any case; a non-zero integer; else false.
bool boolReadingStrict(const Json& data);

}  // namespace tessik::app::panel::endpoint
