#pragma once

// The app's plain HTTP client: GET and POST with a plain-text reply and a per-call time limit.
// Direct unless given a proxy finder (the app's own proxy while it runs; the finder keeps
// 127.0.0.1, the helper service and the core, direct). It also keeps the helper service's port
// once found.
//
// Threads: the event loop's thread.

#include <QNetworkAccessManager>
#include <functional>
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

  // Asked for each request: "DIRECT" or "PROXY host:port".
  void setProxyFinder(std::function<std::string(const std::string& url)> finder);
  // Headers read when each request is sent (a user agent that a setting may change); a
  // request's own headers win.
  void setDefaultHeaders(std::function<std::map<std::string, std::string>()> headers) {
    defaultHeaders_ = std::move(headers);
  }

 private:
  async::Future<HttpReply> send(const std::string& method, std::string url, std::string body,
                                std::int64_t timeoutMs,
                                const std::map<std::string, std::string>& headers);
  QNetworkAccessManager manager_;
  std::function<std::map<std::string, std::string>()> defaultHeaders_;
};

}  // namespace tessik::app
