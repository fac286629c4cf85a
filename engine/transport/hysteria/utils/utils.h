#pragma once
// Helpers the Hysteria client and its transport share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::transport::hysteria::utils {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port" (a v6 host in brackets) with a decimal port from 0 to 65535. Errors of the split
// pass unchanged; a bad port fails with "invalid port: <text>".
Result<HostPort> SplitHostPort(std::string_view hostport);

// A port list such as "443,8443,9000-9002": items split at ",", ranges given in either order,
// order and duplicates kept (a port listed twice is chosen twice as often). A range not of two
// numbers fails with "invalid port range", any other bad item or an empty list with
// "invalid port".
Result<std::vector<uint16_t>> parsePorts(std::string_view list);

}  // namespace tessik::transport::hysteria::utils
