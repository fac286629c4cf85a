#pragma once
// What the two carriers of the tunnel share.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpclient/url.h"

namespace tessik::masque::detail {

// The URI template as a URL: "connect-ip: IP flow forwarding not supported" when it has
// variables (a target or protocol of the flow), "connect-ip: failed to parse URI: %w" when it
// is no valid template or URL.
Result<httpclient::Url> ParseTemplate(std::string_view uri);
// "202 Accepted": the status line's code and reason phrase of a successful status.
std::string StatusLine(int code);
// True for the peer's CRYPTO_ERROR with alert 49 (access_denied): the server refused the
// client certificate.
bool AccessDenied(const Error& err);

}  // namespace tessik::masque::detail
