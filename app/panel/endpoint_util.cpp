#include "panel/endpoint_util.h"

#include <algorithm>

#include "panel/panel_texts.h"

namespace tessik::app::panel::endpoint {

Json objectOf(const Fields& fields) {
  Json out = Json::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

Json wrapData(const Json& data) {
  Json out = Json::object();
  out["data"] = data;
  return out;
}

HttpRequest get(std::string path, bool everyStatus, Fields query) {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.acceptEveryStatus = everyStatus;
  return r;
}

HttpRequest form(std::string method, std::string path, const Fields& fields, bool everyStatus) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = formEncode(fields);
  r.acceptEveryStatus = everyStatus;
  return r;
}

HttpRequest json(std::string path, const Json& body, bool everyStatus) {
  HttpRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = body.dump();
  r.acceptEveryStatus = everyStatus;
  return r;
}

void fail(const std::string& text) {
  throw PanelError(text);
}

void failKey(const char* key) {
  throw PanelError(panelText(key));
}

const Json* entry(const HttpResponse& r, const char* key) {
  if (!r.body.is_object())
    throw PanelError("the reply is " + jsonKind(r.body) + ", not a map (reading \"" + key + "\")");
  return at(r.body, key);
}

bool isNull(const Json* v) {
  return !v || v->is_null();
}

bool refusal(const HttpResponse& r) {
  return r.hasBody() && !isNull(entry(r, "message")) && isNull(entry(r, "data"));
}

bool refusalOrStatus(const HttpResponse& r) {
  return r.hasBody() && !isNull(entry(r, "message")) &&
         (isNull(entry(r, "data")) || r.status != 200);
}

bool success(const HttpResponse& r) {
  return r.status == 200 && r.hasBody() && !isNull(entry(r, "data"));
}

std::string messageText(const HttpResponse& r) {
  const Json* m = entry(r, "message");
  return m ? textForm(*m) : "null";
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool boolReadingNonZero(const Json& data) {
  if (data.is_boolean()) return data.get<bool>();
  if (data.is_number()) return data.get<double>() != 0;
  return true;
}

bool boolReadingStrict(const Json& data) {
  if (data.is_boolean()) return data.get<bool>();
  if (data.is_string()) {
    std::string t = data.get<std::string>();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t == "true";
  }
  if (data.is_number_integer()) return data.get<Int>() != 0;
  return false;
}

}  // namespace tessik::app::panel::endpoint
