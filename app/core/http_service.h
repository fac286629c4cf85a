#pragma once

// The app's plain HTTP client: GET and POST with a plain-text reply and a per-call time limit,
// never through a proxy (the helper service and other loopback peers must be reached
// directly). It also keeps the helper service's port once found.
//
// Threads: the event loop's thread.

#include <QNetworkAccessManager>
#include <map>
#include <optional>
#include <string>

#include "core/async.h"

namespace tessik::app {

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status, std::string body, std::string error,
            std::map<std::string, std::string> headers = {})
      : status(status),
        body(std::move(body)),
        error(std::move(error)),
        headers(std::move(headers)) {}

  int status = 0;  // 0: no answer (refused, timed out, failed)
  std::string body;
  std::string error;
  // The reply's headers by lower-case name; a repeated header's values joined by ", ".
  std::map<std::string, std::string> headers;
};

class HttpService {
 public:
  HttpService();
  async::Future<HttpReply> get(std::string url, std::int64_t timeoutMs,
                               std::map<std::string, std::string> headers = {});
  async::Future<HttpReply> post(std::string url, std::string body, std::int64_t timeoutMs,
                                std::map<std::string, std::string> headers = {});

  std::optional<std::uint16_t> helperPort;

 private:
  async::Future<HttpReply> send(const std::string& method, std::string url, std::string body,
                                std::int64_t timeoutMs,
                                const std::map<std::string, std::string>& headers);
  QNetworkAccessManager manager_;
};

}  // namespace tessik::app
