#pragma once
// The tunnel modes' request token: the issue time and a truncated HMAC over the tunnel mode,
// method and path, sent as a bearer token and as the "auth" query parameter, by which the
// server tells its own clients from probes. No key configured means no token and no check.
// Also the authorize response body that carries the session token and the early payload.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::sudoku::httpmask {

using WallClock = std::chrono::system_clock;

class tunnelAuth {
 public:
  std::array<uint8_t, 32> key{};
  std::chrono::seconds skew{60};

  // 32 characters of unpadded URL-safe Base64.
  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    WallClock::time_point now) const;
  bool verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                   std::string_view path, WallClock::time_point now) const;
  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method,
                               std::string_view path, int64_t unixSeconds) const;
};

// Null when the key text is blank (authentication off); a non-positive skew means 60 s.
std::shared_ptr<const tunnelAuth> newTunnelAuth(std::string_view key,
                                                std::chrono::seconds skew = {});
// The null-safe forms the tunnel code calls: no object issues "" and accepts everything.
std::string issueToken(const tunnelAuth* auth, std::string_view mode, std::string_view method,
                       std::string_view path, WallClock::time_point now);
bool verifyToken(const tunnelAuth* auth, std::string_view value, std::string_view mode,
                 std::string_view method, std::string_view path, WallClock::time_point now);

struct authorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);

// The authorize request's URL with the early payload in its "ed" query parameter (unpadded
// URL-safe Base64; the query re-encoded sorted by name); unchanged for an empty payload.
Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
// The early payload of a request target's query; empty without one.
Result<std::vector<uint8_t>> parseEarlyDataQuery(std::string_view rawQuery);
std::string findAuthorizeField(std::string_view body, std::string_view prefix);

}  // namespace tessik::sudoku::httpmask
