#pragma once
// The action channel's records and their JSON forms, and the dispatch of an action to its
// handler.
//
// The app writes one `Action` per line; the core answers each with one `ActionResult` carrying
// the action's id and method, and pushes `Message`s as results with an empty id and the method
// "message". Output is JSON with record fields in their declared order, map entries in
// ascending byte order of their keys, and "<", ">" and "&" inside strings written as \u003c,
// \u003e and \u0026 (the app's reader and other tools may embed the text in HTML).
//
// Results carry their data as a ready JSON text, so a handler that already holds serialised
// parts (a proxy's JSON, a tracker's record) splices them in instead of parsing them back.

#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/prefix.h"
#include "common/runtime.h"
#include "common/utils/value.h"
#include "component/process/process.h"
#include "constant/tun.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::core {

// --- records ---

inline constexpr std::string_view kMessageMethod = "message";

enum class MessageType { Log, Delay, Request, Loaded };
// "log", "delay", "request", "loaded".
std::string_view String(MessageType type);

struct Action {
  std::string Id;
  std::string Method;
  utils::Value Data;  // null when absent
};
// One line as an action: a JSON object (surrounding white space allowed) whose "id" and
// "method" are texts when present. Nothing when the line is anything else; the channel ends
// then.
std::optional<Action> DecodeAction(std::string_view line);

struct ActionResult {
  std::string Id;
  std::string Method;
  std::string Data = "null";  // a JSON text
  int64_t Code = 0;

  // {"id":..,"method":..,"data":..,"code":..} without the line end.
  std::string Json() const;
  // Json()'s text up to the data, reserving `dataSize` more bytes: a long answer is written
  // after it into the same buffer and ended with Tail, instead of being copied into place.
  std::string Head(size_t dataSize) const;
  static std::string Tail(int64_t code);
};

// The text of a row that takes a JSON text, or the failure an undecodable argument answers.
Result<std::string> TextData(const utils::Value& data);
// The boolean of "getTraffic" and "getTotalTraffic".
Result<bool> BoolData(const utils::Value& data);

struct Delay {
  std::string Url;
  std::string Name;
  int32_t Value = -1;
};
std::string Json(const Delay& delay);

struct InitParams {
  std::string HomeDir;
  int64_t Version = 0;
};
Result<InitParams> DecodeInitParams(std::string_view text);

struct SetupParams {
  std::map<std::string, std::string> SelectedMap;
  std::string TestURL;
};
// Decodes over `params`: absent keys keep what `params` holds.
Status DecodeSetupParams(std::string_view text, SetupParams& params);

// The "tun" object of UpdateParams: `Enable` is always taken, the rest only when present.
struct TunSchema {
  bool Enable = false;
  std::optional<std::string> Device;
  std::optional<constant::TUNStack> Stack;
  std::optional<std::vector<std::string>> DNSHijack;
  std::optional<bool> AutoRoute;
  std::optional<std::vector<net::Prefix>> RouteAddress;
};

struct UpdateParams {
  std::optional<TunSchema> Tun;
  std::optional<bool> AllowLan;
  std::optional<int64_t> MixedPort;
  std::optional<process::FindProcessMode> FindProcessMode;
  std::optional<tunnel::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6;
  std::optional<bool> Sniffing;
  std::optional<bool> TCPConcurrent;
  std::optional<std::string> ExternalController;
  std::optional<std::string> Interface;
  std::optional<bool> UnifiedDelay;
};
// Fails on a value of the wrong type and on an enumeration text outside its list ("invalid
// mode", "invalid log-level", "invalid find process mode", "invalid tun stack").
Result<UpdateParams> DecodeUpdateParams(std::string_view text);

struct ChangeProxyParams {
  std::string GroupName;
  std::string ProxyName;
};
// Both keys are required.
Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text);

struct TestDelayParams {
  std::string ProxyName;
  std::string TestUrl;
  int64_t Timeout = 0;
};
Result<TestDelayParams> DecodeTestDelayParams(std::string_view text);

// A JSON object of texts ("sideLoadExternalProvider", "updateGeoData"); absent keys read as
// empty texts.
Result<std::map<std::string, std::string>> DecodeTextObject(std::string_view text);

struct ExternalProvider {
  std::string Name;
  std::string Type;
  std::string VehicleType;
  int64_t Count = 0;
  std::string Path;
  // Nanoseconds since the epoch of the last update, and the local zone offset then.
  int64_t UpdateAtNanos = 0;
  int32_t UpdateAtOffsetSeconds = 0;
  // {"Upload":..,"Download":..,"Total":..,"Expire":..} or nothing.
  std::optional<std::string> SubscriptionInfo;
};
std::string Json(const ExternalProvider& provider);
// RFC 3339 with up to nine fractional digits of the second (trailing zeros dropped) and the
// zone offset ("Z" for UTC).
std::string RFC3339Nano(int64_t unixNanos, int32_t offsetSeconds);

// {"down":..,"up":..}
std::string TrafficJson(int64_t up, int64_t down);

// --- dispatch ---

// Runs the action's row of the dispatch table with `result` already holding its id and
// method; methods outside the table get no answer.
Task<void> handleAction(Action action, ActionResult result);

// Answers a handler's unplanned failure with its text and logs it; the core goes on.
void AnswerFailure(ActionResult& result, std::exception_ptr failure);

// True when the core answers the method.
bool Answers(std::string_view method);
// Answers the methods the app polls whose handlers never wait for anything ("getIsInit",
// "getTraffic", "getTotalTraffic") on the calling thread, and says so; false for every other
// method (nothing is done then).
bool answerAtOnce(const Action& action, ActionResult& result);

}  // namespace tessik::core
