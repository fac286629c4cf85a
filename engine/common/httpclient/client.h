#pragma once
// The HTTP client: sends a request through a transport and follows redirects.
//
// Redirects (301, 302, 303, 307, 308) are followed up to a cap; 301-303 turn other methods than
// GET and HEAD into GET without body, 307 and 308 repeat method and body (when the body can be
// produced again). The request's header goes along, except that Authorization, Cookie and
// their kin are dropped once a redirect leaves the original host (for a host that is neither
// the same nor one of its subdomains) and stay dropped from then on. Errors name the request:
// `Get "https://host/path": <cause>` (passwords in URLs redacted).

#include <memory>
#include <vector>

#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"

namespace tessik::httpclient {

// Redirects followed at most by the default policy.
inline constexpr int kMaxRedirects = 10;

// Returned by a redirect policy: stop and give the caller the redirect response itself.
const Error& ErrUseLastResponse();

// Decides whether the client follows a redirect to `next`; `via` holds the requests made so
// far, oldest first. An error stops the client with that error.
using CheckRedirectFunc = std::function<Status(
    const Request& next, const std::vector<std::shared_ptr<const Request>>& via)>;

// The process-wide transport of clients made without one: direct dials, at most 100 idle
// connections closed after 90 seconds idle, TLS handshake time-out 10 seconds, expect-continue
// time-out 1 second.
std::shared_ptr<RoundTripper> DefaultTransport();

class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<RoundTripper> transport, CheckRedirectFunc checkRedirect = {})
      : Transport(std::move(transport)), CheckRedirect(std::move(checkRedirect)) {}

  // Sends `req` and follows redirects; the final response is the caller's to close.
  Task<Result<std::unique_ptr<Response>>> Do(std::shared_ptr<Request> req) const;

  // None: DefaultTransport().
  std::shared_ptr<RoundTripper> Transport;
  // None: stop after kMaxRedirects redirects with "stopped after 10 redirects".
  CheckRedirectFunc CheckRedirect;
};

}  // namespace tessik::httpclient
