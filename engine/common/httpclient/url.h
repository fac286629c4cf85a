#pragma once
// URLs of HTTP requests: parsing (lenient about characters that browsers escape themselves),
// printing, and resolving a redirect's Location against the request's URL. A plain value.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::httpclient {

struct UserInfo {
  std::string Username;  // decoded
  std::string Password;  // decoded
  bool PasswordSet = false;
};

struct Url {
  std::string Scheme;            // lower case; empty for a relative reference
  std::optional<UserInfo> User;  // present when the URL has user information
  std::string Host;              // "name", "name:port", "[v6]:port" as written
  std::string EncodedPath;       // percent-encoded, as sent on the request line
  std::string RawQuery;          // percent-encoded, without '?'
  bool ForceQuery = false;       // a '?' with an empty query
  std::string EncodedFragment;   // percent-encoded, without '#'

  // The host without port and brackets, lower case.
  std::string Hostname() const;
  // The port text, "" when the URL names none.
  std::string Port() const;
  // Path and query as a request line carries them ("/" for an empty path).
  std::string RequestURI() const;
  std::string String() const;
  // As String, with the password (if any) replaced by "xxxxx": for errors and logs.
  std::string Redacted() const;
  // `ref` (absolute or relative, as a Location header holds it) resolved against this URL.
  Result<Url> ResolveReference(std::string_view ref) const;
};

// Parses an absolute URL or a relative reference. Characters that may not appear in a URL
// (spaces, non-ASCII bytes, quotes, ...) in the path, query or fragment are percent-encoded
// rather than refused; a malformed scheme, authority or escape fails with
// `parse "<url>": <reason>` (the password, if any, redacted in the text).
Result<Url> ParseUrl(std::string_view text);

}  // namespace tessik::httpclient
