#pragma once
// The helper's HTTP interface: five routes, the body of "/start", and the refusals for
// requests that no route accepts. Thread-safe: built once, then only read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/secret.h"
#include "service/hub/start_params.h"

namespace tessik::helper::hub {

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

struct Reply {
  unsigned status = 200;
  std::string_view contentType = kTextPlainUtf8;  // empty: no Content-Type header
  std::string body;
};

enum class Route { ping, start, stop, logs, shutdown };

// What routing needs of a request before its body is read.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> contentType;
  std::optional<std::string_view> authorization;
};

class RouteTable {
 public:
  // `secret`: the secret or why there is none (then every route but ping refuses).
  // `coreDir`: where copies of the core are made, or why there is no such place.
  RouteTable(std::expected<Secret, std::string> secret,
             std::expected<std::string, std::string> coreDir);

  // The route that accepts the request, or the reply that refuses it: the refusals of all
  // routes merged. Needs only the head; the start route's body is read after this.
  std::variant<Route, Reply> routeRequests(const RequestHead& head) const;

  // The start route's parameters from its whole body, or its refusal.
  static std::variant<StartParams, Reply> parseStartBody(std::string_view body);
  // The refusal for a body that could not be read: 413 when it was too large, else 400.
  static Reply bodyReadRefusal(bool tooLarge, std::string_view why);

  // The routes' work. Start and stop block (copying, hashing, waiting for processes): run
  // them off the I/O threads.
  Reply ping() const;
  Reply start(const StartParams& params) const;
  Reply stop() const;
  Reply logs() const;
  Reply shutdown() const;

 private:
  std::optional<Secret> secret_;
  std::expected<std::string, std::string> coreDir_;
};

// True when a Content-Type value names application/json (any letter case, parameters allowed).
bool isJsonMediaType(std::string_view value);

}  // namespace tessik::helper::hub
