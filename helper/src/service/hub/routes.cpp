#include "service/hub/routes.h"

#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "service/hub/child.h"
#include "service/hub/core_copy.h"
#include "service/hub/diagnostics.h"
#include "service/hub/expected_digest.h"
#include "service/hub/log_ring.h"

namespace tessik::helper::hub {

namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedMediaType = "The request's content-type is not supported";
constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr std::string_view kHomeDirRefused = "home_dir is not a directory of the installing user";

struct RouteSpec {
  Route route;
  std::string_view method;
  std::string_view segment;
  bool needsSecret;
};

constexpr std::array<RouteSpec, 5> kRoutes = {{
    {Route::ping, "GET", "ping", false},
    {Route::start, "POST", "start", true},
    {Route::stop, "POST", "stop", true},
    {Route::logs, "GET", "logs", true},
    {Route::shutdown, "POST", "shutdown", true},
}};

enum class RefusalKind { notFound, method, other };

struct Refusal {
  RefusalKind kind;
  unsigned status;
  std::string_view text;
};

// Of two refusals: not-found yields to anything, a method refusal to anything but not-found,
// else the higher status wins and on a tie the later route's.
Refusal merge(const Refusal& earlier, const Refusal& later) {
  if (earlier.kind == RefusalKind::notFound) return later;
  if (later.kind == RefusalKind::notFound) return earlier;
  if (earlier.kind == RefusalKind::method) return later;
  if (later.kind == RefusalKind::method) return earlier;
  return later.status >= earlier.status ? later : earlier;
}

// The first segment of the target's path, without percent-decoding.
std::string_view firstSegment(std::string_view target) {
  // An absolute-form target ("http://host/ping") carries its path after the authority.
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

size_t tokenLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  return n;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

[[noreturn]] void exitSoon() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::fflush(nullptr);
  // Whatever is in flight is cut; a started core is left running.
  ::_exit(0);
}

}  // namespace

bool isJsonMediaType(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  skipBlanks(value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  size_t typeLength = tokenLength(value);
  if (typeLength == 0 || typeLength >= value.size() || value[typeLength] != '/') return false;
  std::string_view type = value.substr(0, typeLength);
  value.remove_prefix(typeLength + 1);
  size_t subtypeLength = tokenLength(value);
  if (subtypeLength == 0) return false;
  std::string_view subtype = value.substr(0, subtypeLength);
  value.remove_prefix(subtypeLength);
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) )
  for (;;) {
    skipBlanks(value);
    if (value.empty()) break;
    if (value.front() != ';') return false;
    value.remove_prefix(1);
    skipBlanks(value);
    if (value.empty()) break;
    size_t nameLength = tokenLength(value);
    if (nameLength == 0 || nameLength >= value.size() || value[nameLength] != '=') return false;
    value.remove_prefix(nameLength + 1);
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\') ++i;
      }
      if (i >= value.size()) return false;
      value.remove_prefix(i + 1);
    } else {
      size_t valueLength = tokenLength(value);
      if (valueLength == 0) return false;
      value.remove_prefix(valueLength);
    }
  }
  return type.size() == 11 && ::strncasecmp(type.data(), "application", 11) == 0 &&
         subtype.size() == 4 && ::strncasecmp(subtype.data(), "json", 4) == 0;
}

RouteTable::RouteTable(std::expected<Secret, std::string> secret,
                       std::expected<std::string, std::string> coreDir)
    : coreDir_(std::move(coreDir)) {
  if (secret) {
    secret_ = std::move(*secret);
  } else {
    writeErrorLine(
        fmt::format("helper: {}; every route but /ping refuses requests", secret.error()));
  }
  if (!coreDir_) {
    writeErrorLine(fmt::format("helper: {}; the core cannot be started", coreDir_.error()));
  }
}

std::variant<Route, Reply> RouteTable::routeRequests(const RequestHead& head) const {
  std::string_view segment = firstSegment(head.target);
  std::optional<Refusal> merged;
  for (const RouteSpec& spec : kRoutes) {
    Refusal refusal{RefusalKind::other, 0, {}};
    if (head.method != spec.method) {
      refusal = {RefusalKind::method, 405, kMethodNotAllowed};
    } else if (segment != spec.segment) {
      refusal = {RefusalKind::notFound, 404, {}};
    } else if (spec.needsSecret &&
               !(secret_ && head.authorization && bearerMatches(*secret_, *head.authorization))) {
      refusal = {RefusalKind::other, 401, kUnauthorized};
    } else if (spec.route == Route::start && head.contentType &&
               !isJsonMediaType(*head.contentType)) {
      refusal = {RefusalKind::other, 415, kUnsupportedMediaType};
    } else {
      return spec.route;
    }
    merged = merged ? merge(*merged, refusal) : refusal;
  }
  if (merged->kind == RefusalKind::notFound) return Reply{404, {}, {}};
  return Reply{merged->status, kTextPlainUtf8, std::string(merged->text)};
}

std::variant<StartParams, Reply> RouteTable::parseStartBody(std::string_view body) {
  auto params = parseStartParams(body);
  if (params) return std::move(*params);
  return Reply{400, kTextPlainUtf8,
               fmt::format("Request body deserialize error: {}", params.error())};
}

Reply RouteTable::bodyReadRefusal(bool tooLarge, std::string_view why) {
  return Reply{tooLarge ? 413u : 400u, kTextPlainUtf8,
               fmt::format("Request body read error: {}", why)};
}

Reply RouteTable::ping() const {
  return Reply{200, kTextPlainUtf8, expectedCoreDigest};
}

Reply RouteTable::start(const StartParams& params) const {
  // Only the installing user reaches this route (the secret), and only their own directories
  // may widen what the root-run core reads.
  if (params.homeDir && !isDirectoryOf(*params.homeDir, secret_->owner)) {
    return Reply{200, kTextPlainUtf8, std::string(kHomeDirRefused)};
  }
  if (!coreDir_) return Reply{200, kTextPlainUtf8, coreDir_.error()};
  auto copy = copyCoreProgram(params.path, *coreDir_);
  if (!copy) {
    writeErrorLine(fmt::format("helper: {}", copy.error()));
    return Reply{200, kTextPlainUtf8, copy.error()};
  }
  if (copy->digest != expectedCoreDigest) {
    removeCoreCopy(copy->path);
    return Reply{200, kTextPlainUtf8,
                 fmt::format("The SHA256 hash of the program requesting execution is: {}. The "
                             "helper program only allows execution of applications with the "
                             "SHA256 hash: {}.",
                             copy->digest, expectedCoreDigest)};
  }
  return Reply{200, kTextPlainUtf8, startChild(copy->path, params.arg, params.homeDir)};
}

Reply RouteTable::stop() const {
  return Reply{200, kTextPlainUtf8, stopChild()};
}

Reply RouteTable::logs() const {
  return Reply{200, kTextPlain, joinLogs()};
}

Reply RouteTable::shutdown() const {
  try {
    std::thread(exitSoon).detach();
  } catch (const std::system_error& e) {
    std::string text = fmt::format("cannot start the shutdown: {}", e.what());
    writeErrorLine(fmt::format("helper: {}", text));
    return Reply{200, kTextPlainUtf8, std::move(text)};
  }
  return Reply{200, kTextPlainUtf8, {}};
}

}  // namespace tessik::helper::hub
