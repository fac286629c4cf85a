#pragma once

// The HTTP layer of the panel, configuration and subscription clients: per-request time-outs,
// a reply-size ceiling enforced while reading, a proxy finder asked for every request, and
// failures as values that name their kind. Server certificates are always verified; a test may
// add one CA file to the trusted ones.
//
// Threads: the event loop's thread.

#include <QNetworkAccessManager>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/json.h"
#include "model/timers.h"

class QNetworkReply;

namespace tessik::app::panel {

enum class FailureKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,
  cancelled,
  connectionError,
  other,
};
const char* failureKindName(FailureKind kind);

// Cancels every request that carries it; a cancelled token stays cancelled.
class CancelToken {
 public:
  void cancel(std::string reason);
  bool cancelled() const { return cancelled_; }
  const std::string& reason() const { return reason_; }
  // Called on cancel(); the id removes it again.
  std::uint64_t onCancel(std::function<void()> f);
  void forget(std::uint64_t id) { listeners_.erase(id); }

 private:
  bool cancelled_ = false;
  std::string reason_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};
using SharedCancelToken = std::shared_ptr<CancelToken>;

struct HttpRequest {
  std::string method = "GET";
  // A path relative to the client's base URL, or a full URL.
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Added to (and replacing) the client's default headers; names compared without case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool acceptEveryStatus = false;
  // The reply as text, never decoded as JSON.
  bool plainText = false;
  std::optional<std::int64_t> connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs;
  SharedCancelToken cancel;
  // Travels with the request and its copies ("retryCount", "embeddedProxyRetried").
  Json extra = Json::object();
  // Set by the client: the base URL the request was made against.
  std::string baseUrl;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  // The decoded body: a map or list for JSON, a text otherwise; null when there was none.
  Json body;
  bool hasBody() const { return !body.is_null(); }
};

// A failed request. `what()` is its text form, which names the kind and, for a refused status,
// "HTTP <status>" (the expired-login test reads it).
class TransportFailure : public std::exception {
 public:
  TransportFailure(FailureKind kind, HttpRequest request, std::optional<HttpResponse> response,
                   std::string error, std::string message = {});
  const char* what() const noexcept override { return what_.c_str(); }

  FailureKind kind;
  HttpRequest request;
  std::optional<HttpResponse> response;
  std::string error;    // the error object, as text
  std::string message;  // optional
  // Whether any byte of the request reached the server's socket (a refused connection or a
  // connect time-out sent nothing, so a re-send cannot act twice).
  bool requestSent = false;
  // A failure of the platform's sockets (refused, reset, unreachable, closed).
  bool socketError = false;

 private:
  std::string what_;
};

// "DIRECT" or "PROXY host:port".
using ProxyFinder = std::function<std::string(const std::string& url)>;

struct HttpClientOptions {
  std::string baseUrl;
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t connectTimeoutMs = 30000;
  std::int64_t sendTimeoutMs = 30000;
  std::int64_t receiveTimeoutMs = 35000;
  int maxRedirects = 3;
  // Replies larger than this fail (kind other, error `tooLargeText`), also without a length.
  std::int64_t maxBodyBytes = 10 * 1024 * 1024;
  std::string tooLargeText = "Response data too large, may cause memory overflow";
  ProxyFinder proxyFinder;
  // Called just before each request goes out (the subscription client's user agent).
  std::function<void(HttpRequest&)> beforeSend;
  // One more CA certificate file trusted besides the system's (tests); verification stays on.
  std::string extraCaFile;
  std::shared_ptr<Timers> timers;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpClientOptions& options() { return options_; }
  // The full URL of a request (base joined with the path, the query percent-encoded).
  std::string urlOf(const HttpRequest& request) const;
  // Sends it; fails with TransportFailure. Status outside 200-299 fails (kind badResponse)
  // unless the request accepts every status.
  async::Future<HttpResponse> send(HttpRequest request);

 private:
  struct Exchange;
  void finish(const std::shared_ptr<Exchange>& x);
  QNetworkAccessManager& pickManager();
  HttpClientOptions options_;
  // Qt opens at most six connections to one host per manager; ten limited calls and the
  // unlimited requests beside them need more, so requests go to the least busy of a few.
  std::vector<std::unique_ptr<QNetworkAccessManager>> managers_;
  std::map<QNetworkAccessManager*, int> busy_;
  std::set<std::shared_ptr<Exchange>> running_;
};

// Form encoding ("application/x-www-form-urlencoded") of keys and values, in order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// The host of a URL ("" when it has none).
std::string urlHost(const std::string& url);
// Whether the host is an address of 127.0.0.0/8 or "localhost".
bool isLoopbackHost(const std::string& host);
// The body decoded as the clients decode it: a JSON map or list, else the text (null if empty).
Json decodeBody(const std::string& bytes);

}  // namespace tessik::app::panel
