#pragma once
// What the controller's handlers share: one request in flight (`Call`), the reply helpers and
// the handler tables of the endpoint files. Internal to the controller.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/httpserver/server.h"
#include "common/runtime.h"
#include "core/route/route.h"

namespace tessik::core::route {

struct Call {
  httpserver::ResponseWriter& w;
  httpserver::Request& r;
  // Path parameters as sent (still percent-encoded), by name.
  std::vector<std::pair<std::string, std::string>> params;
  // The status the next reply is sent with (0: 200).
  int status = 0;

  std::string RawParam(std::string_view name) const;
  // The parameter percent-decoded as a path segment.
  std::string Param(std::string_view name) const;
  // A query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  std::string Header(std::string_view name) const { return r.Header.Get(name); }
};

using Endpoint = std::function<Task<void>(Call&)>;

// The reply helpers. JSON documents are given as text already in the controller's form
// (escaped markup characters, declared field order); a line feed is appended. Taken by value:
// a long document becomes the body itself, never copied.
Task<void> replyJSON(Call& call, std::string json);
Task<void> replyText(Call& call, std::string_view text);
Task<void> replyError(Call& call, int status, std::string_view message);
Task<void> replyNoContent(Call& call);
// Plain text, no-sniff, the text plus a line feed.
Task<void> replyPlainError(Call& call, int status, std::string_view text);
// A plain reply without a line feed and with a Content-Length (DoH, handshake failures).
Task<void> replyPlain(Call& call, int status, std::string_view text);

// {"message":"..."} in the controller's JSON form.
std::string errorJSON(std::string_view message);

// Reads the whole body up to `limit` bytes; nullopt past it. Errors of the read are returned.
Task<Result<std::optional<std::string>>> readBody(Call& call, size_t limit);

// Largest request bodies: a configuration document, and everything else.
inline constexpr size_t kConfigBodyLimit = 32u << 20;
inline constexpr size_t kBodyLimit = 8u << 20;

// One route of a table: method, pattern ("/proxies/{name}/delay") and handler.
struct RouteDef {
  std::string method;
  std::string pattern;
  Endpoint handler;
};
// The endpoints of the configuration, proxy, group, provider and rule routes.
std::vector<RouteDef> configRoutes();
// The endpoints of streams, connections, DNS, cache, storage, restart and upgrade.
std::vector<RouteDef> streamRoutes();

// `router` whose requests are refused (the connection closed) once `retired` is set.
httpserver::Handler retirableRouter(bool isDebug, std::string secret, std::string dohPath,
                                    Cors cors, std::shared_ptr<std::atomic<bool>> retired);

// The DNS-over-HTTPS handler.
Task<void> dohHandler(Call& call);

}  // namespace tessik::core::route
