#pragma once
// The usual "host:port" / "[v6host]:port" syntax.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::net {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon; a host holding colons must be bracketed. Errors name the address,
// e.g. "address example.test: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tessik::net
