#include "core/action.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <utility>

#include "common/orderedmap/ordered_map.h"
#include "common/utils/json.h"
#include "core/hub.h"
#include "core/server.h"
#include "log/log.h"

namespace tessik::core {

namespace {

// The JSON kind as the failure texts name it.
std::string_view KindName(const utils::Value& value) {
  switch (value.type()) {
    case utils::Value::value_t::null:
      return "null";
    case utils::Value::value_t::boolean:
      return "boolean";
    case utils::Value::value_t::string:
      return "string";
    case utils::Value::value_t::array:
      return "array";
    case utils::Value::value_t::object:
      return "object";
    case utils::Value::value_t::discarded:
      return "invalid value";
    default:
      return "number";
  }
}

Error TypeError(const utils::Value& value, std::string_view field, std::string_view want) {
  if (field.empty()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindName(value), want));
  }
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                KindName(value), field, want));
}

// The first JSON value of the text as an object; what follows it is not read.
Result<utils::Value> ParseObject(std::string_view text) {
  return orderedmap::detail::ParseJsonObject(text);
}

// One member of a decoded argument object; null reads as absent.
const utils::Value* Member(const utils::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadText(const utils::Value& object, std::string_view key, std::string& out) {
  const utils::Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status ReadBool(const utils::Value& object, std::string_view key, bool& out) {
  const utils::Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status ReadInt(const utils::Value& object, std::string_view key, int64_t& out) {
  const utils::Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Fail(TypeError(*v, key, "int64"));
    }
    out = v->get<int64_t>();
    return {};
  }
  // A float with an integral value (1e3) reads as that integer, as an exact decimal reader
  // would; a fraction does not.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(TypeError(*v, key, "int64"));
}

template <typename T>
Status ReadOptional(const utils::Value& object, std::string_view key, std::optional<T>& out,
                    Status (*read)(const utils::Value&, std::string_view, T&)) {
  if (Member(object, key) == nullptr) return {};
  T value{};
  if (auto st = read(object, key, value); !st) return st;
  out = std::move(value);
  return {};
}

Status ReadTextList(const utils::Value& object, std::string_view key,
                    std::vector<std::string>& out) {
  const utils::Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(TypeError(item, key, "string"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// An enumeration member read from its text with the type's own reader and message.
template <typename T>
Status ReadEnum(const utils::Value& object, std::string_view key, std::optional<T>& out,
                Result<T> (*parse)(std::string_view)) {
  const utils::Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  auto parsed = parse(v->get<std::string>());
  if (!parsed) return Fail(parsed.error());
  out = *parsed;
  return {};
}

Result<log::LogLevel> ParseLogLevel(std::string_view text) {
  log::LogLevel level{};
  if (auto st = log::UnmarshalText(text, level); !st) return Fail(st.error());
  return level;
}

Result<constant::TUNStack> ParseStack(std::string_view text) {
  constant::TUNStack stack{};
  if (auto st = constant::UnmarshalText(text, stack); !st) return Fail(st.error());
  return stack;
}

Result<TunSchema> DecodeTun(const utils::Value& v) {
  if (!v.is_object()) return Fail(TypeError(v, "tun", "tunSchema"));
  TunSchema tun;
  if (auto st = ReadBool(v, "enable", tun.Enable); !st) return Fail(st.error());
  if (auto st = ReadOptional<std::string>(v, "device", tun.Device, ReadText); !st) {
    return Fail(st.error());
  }
  if (auto st = ReadEnum<constant::TUNStack>(v, "stack", tun.Stack, ParseStack); !st) {
    return Fail(st.error());
  }
  if (auto st =
          ReadOptional<std::vector<std::string>>(v, "dns-hijack", tun.DNSHijack, ReadTextList);
      !st) {
    return Fail(st.error());
  }
  if (auto st = ReadOptional<bool>(v, "auto-route", tun.AutoRoute, ReadBool); !st) {
    return Fail(st.error());
  }
  std::optional<std::vector<std::string>> routes;
  if (auto st = ReadOptional<std::vector<std::string>>(v, "route-address", routes, ReadTextList);
      !st) {
    return Fail(st.error());
  }
  if (routes) {
    std::vector<net::Prefix> prefixes;
    for (const auto& text : *routes) {
      auto prefix = net::Prefix::Parse(text);
      if (!prefix) return Fail(prefix.error());
      prefixes.push_back(*prefix);
    }
    tun.RouteAddress = std::move(prefixes);
  }
  return tun;
}

// Two-digit pieces of a date, written without a general formatter on the hot path of the
// provider list.
void AppendDigits(std::string& out, int64_t value, int width) {
  std::array<char, 20> digits{};
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// A reader of the flat objects the app sends for most actions: keys and texts of printable
// ASCII without escapes, booleans, null and plain numbers for keys other than "data". It
// takes a line only where the full parser would read exactly the same action, and gives up on
// anything else (escapes, other bytes, nesting, a repeated key): the full parser decides then.
class FlatReader {
 public:
  explicit FlatReader(std::string_view line) : s_(line) {}

  std::optional<Action> Read() {
    Action action;
    bool id = false, method = false, data = false;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    for (;;) {
      std::string_view key, text;
      if (!Take('"') || !Text(key)) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      const Kind kind = Value(text);
      if (kind == Kind::None) return std::nullopt;
      if (key == "id" || key == "method") {
        bool& seen = key == "id" ? id : method;
        if (seen || (kind != Kind::Text && kind != Kind::Null)) return std::nullopt;
        seen = true;
        (key == "id" ? action.Id : action.Method) = text;
      } else if (key == "data") {
        if (data || kind == Kind::Number) return std::nullopt;
        data = true;
        if (kind == Kind::Text) action.Data = std::string(text);
        if (kind == Kind::True || kind == Kind::False) action.Data = kind == Kind::True;
      }
      SkipSpace();
      if (Take('}')) break;
      if (!Take(',')) return std::nullopt;
      SkipSpace();
    }
    SkipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return action;
  }

 private:
  enum class Kind { None, Text, Null, True, False, Number };

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
      ++i_;
    }
  }
  bool Take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // The rest of a text after its opening quote.
  bool Text(std::string_view& out) {
    const size_t begin = i_;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        out = s_.substr(begin, i_++ - begin);
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  bool Digits() {
    const size_t begin = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > begin;
  }
  bool Number() {
    Take('-');
    if (Take('0')) {
      // No leading zeros.
    } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  Kind Value(std::string_view& text) {
    if (Take('"')) return Text(text) ? Kind::Text : Kind::None;
    if (Word("null")) return Kind::Null;
    if (Word("true")) return Kind::True;
    if (Word("false")) return Kind::False;
    if (i_ < s_.size() && (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) {
      return Number() ? Kind::Number : Kind::None;
    }
    return Kind::None;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string_view String(MessageType type) {
  switch (type) {
    case MessageType::Log:
      return "log";
    case MessageType::Delay:
      return "delay";
    case MessageType::Request:
      return "request";
    case MessageType::Loaded:
      return "loaded";
  }
  return "log";
}

std::optional<Action> DecodeAction(std::string_view line) {
  // The app's polls are flat objects: reading them without a document spares each one the
  // parse into a tree.
  if (auto action = FlatReader(line).Read()) return action;
  auto parsed = utils::ValueFromJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  utils::Value& value = *parsed;
  Action action;
  if (!ReadText(value, "id", action.Id) || !ReadText(value, "method", action.Method)) {
    return std::nullopt;
  }
  if (auto it = value.find("data"); it != value.end()) action.Data = std::move(*it);
  return action;
}

std::string ActionResult::Json() const {
  std::string out = Head(Data.size());
  out += Data;
  out += Tail(Code);
  return out;
}

std::string ActionResult::Head(size_t dataSize) const {
  std::string out;
  // The id and method are short; the rest is the data, the code and the line end.
  out.reserve(Id.size() + Method.size() + dataSize + 64);
  out += R"({"id":)";
  utils::AppendQuotedJSON(out, Id);
  out += R"(,"method":)";
  utils::AppendQuotedJSON(out, Method);
  out += R"(,"data":)";
  return out;
}

std::string ActionResult::Tail(int64_t code) {
  return R"(,"code":)" + std::to_string(code) + '}';
}

Result<std::string> TextData(const utils::Value& data) {
  if (!data.is_string()) return Fail(TypeError(data, "", "string"));
  return data.get<std::string>();
}

Result<bool> BoolData(const utils::Value& data) {
  if (!data.is_boolean()) return Fail(TypeError(data, "", "bool"));
  return data.get<bool>();
}

std::string Json(const Delay& delay) {
  return fmt::format(R"({{"url":{},"name":{},"value":{}}})", utils::QuoteJSON(delay.Url),
                     utils::QuoteJSON(delay.Name), delay.Value);
}

Result<InitParams> DecodeInitParams(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  InitParams params;
  if (auto st = ReadText(*object, "home-dir", params.HomeDir); !st) return Fail(st.error());
  if (auto st = ReadInt(*object, "version", params.Version); !st) return Fail(st.error());
  return params;
}

Status DecodeSetupParams(std::string_view text, SetupParams& params) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  if (const utils::Value* map = Member(*object, "selected-map")) {
    if (!map->is_object()) return Fail(TypeError(*map, "selected-map", "map[string]string"));
    for (const auto& [group, member] : map->items()) {
      if (member.is_null()) {
        params.SelectedMap[group] = "";
        continue;
      }
      if (!member.is_string()) return Fail(TypeError(member, "selected-map", "string"));
      params.SelectedMap[group] = member.get<std::string>();
    }
  }
  return ReadText(*object, "test-url", params.TestURL);
}

Result<UpdateParams> DecodeUpdateParams(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  const utils::Value& o = *object;
  UpdateParams p;
  if (const utils::Value* tun = Member(o, "tun")) {
    auto decoded = DecodeTun(*tun);
    if (!decoded) return Fail(decoded.error());
    p.Tun = std::move(*decoded);
  }
  for (auto st :
       {ReadOptional<bool>(o, "allow-lan", p.AllowLan, ReadBool),
        ReadOptional<int64_t>(o, "mixed-port", p.MixedPort, ReadInt),
        ReadEnum<process::FindProcessMode>(o, "find-process-mode", p.FindProcessMode,
                                           process::ParseFindProcessMode),
        ReadEnum<tunnel::TunnelMode>(o, "mode", p.Mode, tunnel::ParseTunnelMode),
        ReadEnum<log::LogLevel>(o, "log-level", p.LogLevel, ParseLogLevel),
        ReadOptional<bool>(o, "ipv6", p.IPv6, ReadBool),
        ReadOptional<bool>(o, "sniffing", p.Sniffing, ReadBool),
        ReadOptional<bool>(o, "tcp-concurrent", p.TCPConcurrent, ReadBool),
        ReadOptional<std::string>(o, "external-controller", p.ExternalController, ReadText),
        ReadOptional<std::string>(o, "interface-name", p.Interface, ReadText),
        ReadOptional<bool>(o, "unified-delay", p.UnifiedDelay, ReadBool)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  for (std::string_view key : {"group-name", "proxy-name"}) {
    if (!object->contains(key)) return Fail(fmt::format("missing required field: {}", key));
  }
  ChangeProxyParams params;
  if (auto st = ReadText(*object, "group-name", params.GroupName); !st) return Fail(st.error());
  if (auto st = ReadText(*object, "proxy-name", params.ProxyName); !st) return Fail(st.error());
  return params;
}

Result<TestDelayParams> DecodeTestDelayParams(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  TestDelayParams params;
  if (auto st = ReadText(*object, "proxy-name", params.ProxyName); !st) return Fail(st.error());
  if (auto st = ReadText(*object, "test-url", params.TestUrl); !st) return Fail(st.error());
  if (auto st = ReadInt(*object, "timeout", params.Timeout); !st) return Fail(st.error());
  return params;
}

Result<std::map<std::string, std::string>> DecodeTextObject(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return Fail(object.error());
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object->items()) {
    if (value.is_null()) continue;
    if (!value.is_string()) return Fail(TypeError(value, key, "string"));
    out[key] = value.get<std::string>();
  }
  return out;
}

std::string RFC3339Nano(int64_t unixNanos, int32_t offsetSeconds) {
  int64_t seconds = unixNanos / 1'000'000'000;
  int64_t nanos = unixNanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  const std::time_t local = static_cast<std::time_t>(seconds + offsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out;
  out.reserve(40);
  AppendDigits(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
  if (nanos != 0) {
    std::string fraction;
    AppendDigits(fraction, nanos, 9);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out.push_back(offsetSeconds < 0 ? '-' : '+');
    AppendDigits(out, abs / 3600, 2);
    out.push_back(':');
    AppendDigits(out, abs % 3600 / 60, 2);
  }
  return out;
}

std::string Json(const ExternalProvider& p) {
  return fmt::format(
      R"({{"name":{},"type":{},"vehicle-type":{},"count":{},"path":{},"update-at":"{}","subscription-info":{}}})",
      utils::QuoteJSON(p.Name), utils::QuoteJSON(p.Type), utils::QuoteJSON(p.VehicleType), p.Count,
      utils::QuoteJSON(p.Path), RFC3339Nano(p.UpdateAtNanos, p.UpdateAtOffsetSeconds),
      p.SubscriptionInfo.value_or("null"));
}

std::string TrafficJson(int64_t up, int64_t down) {
  return fmt::format(R"({{"down":{},"up":{}}})", down, up);
}

namespace {

using Handler = Task<void> (*)(utils::Value data, ActionResult result);

struct Row {
  std::string_view method;
  Handler handler;
};

// Sorted by method, for a binary search.
constexpr auto kTable = [] {
  std::array<Row, 31> rows{{
      {"asyncTestDelay", handleAsyncTestDelay},
      {"changeProxy", handleChangeProxy},
      {"closeConnection", handleCloseConnection},
      {"closeConnections", handleCloseConnections},
      {"crash", handleCrash},
      {"deleteFile", handleDelFile},
      {"forceGc", handleForceGC},
      {"getConfig", handleGetConfig},
      {"getConnections", handleGetConnections},
      {"getCountryCode", handleGetCountryCode},
      {"getExternalProvider", handleGetExternalProvider},
      {"getExternalProviders", handleGetExternalProviders},
      {"getIsInit", handleGetIsInit},
      {"getMemory", handleGetMemory},
      {"getProxies", handleGetProxies},
      {"getTotalTraffic", handleGetTotalTraffic},
      {"getTraffic", handleGetTraffic},
      {"initKorvex", handleInitKorvex},
      {"resetConnections", handleResetConnections},
      {"resetTraffic", handleResetTraffic},
      {"setupConfig", handleSetupConfig},
      {"shutdown", handleShutdown},
      {"sideLoadExternalProvider", handleSideLoadExternalProvider},
      {"startListener", handleStartListener},
      {"startLog", handleStartLog},
      {"stopListener", handleStopListener},
      {"stopLog", handleStopLog},
      {"updateConfig", handleUpdateConfig},
      {"updateExternalProvider", handleUpdateExternalProvider},
      {"updateGeoData", handleUpdateGeoData},
      {"validateConfig", handleValidateConfig},
  }};
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.method < b.method; });
  return rows;
}();

Handler Find(std::string_view method) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), method,
                             [](const Row& row, std::string_view m) { return row.method < m; });
  if (it == kTable.end() || it->method != method) return nullptr;
  return it->handler;
}

std::string DescribeException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

bool Answers(std::string_view method) {
  return Find(method) != nullptr;
}

bool answerAtOnce(const Action& action, ActionResult& result) {
  void (*answer)(const utils::Value&, ActionResult&) = nullptr;
  if (action.Method == "getIsInit") {
    answer = answerIsInit;
  } else if (action.Method == "getTraffic") {
    answer = answerTraffic;
  } else if (action.Method == "getTotalTraffic") {
    answer = answerTotalTraffic;
  } else {
    return false;
  }
  try {
    answer(action.Data, result);
  } catch (...) {
    AnswerFailure(result, std::current_exception());
  }
  return true;
}

Task<void> handleAction(Action action, ActionResult result) {
  Handler handler = Find(action.Method);
  if (handler == nullptr) co_return;
  // A handler that fails in a way nobody planned for still answers, and the core goes on.
  std::exception_ptr failure;
  try {
    co_await handler(std::move(action.Data), result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) AnswerFailure(result, failure);
}

void AnswerFailure(ActionResult& result, std::exception_ptr failure) {
  std::string text = DescribeException(failure);
  log::Errorln("[APP] action {} failed: {}", result.Method, text);
  success(result, utils::QuoteJSON(text));
}

}  // namespace tessik::core
