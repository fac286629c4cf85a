#include "common/net/host_port.h"

#include <fmt/format.h>

namespace tessik::net {

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return Fail(Errorf("address {}: {}", hostport, why));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // from where '[' and ']' may no longer appear
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != colon) {
      // Either more colons follow the bracket, or something other than the port's colon does.
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tessik::net
