#pragma once
// DNS-related enumerations of the engine: how a destination name was obtained, the IP-version
// preference, the fake-IP filter mode, and the HTTP versions of HTTPS nameservers.

#include <cstdint>
#include <string_view>

#include "common/enum_format.h"
#include "common/error.h"

namespace tessik::constant {

enum class DNSMode : int64_t {
  Normal = 0,
  FakeIP = 1,
  Mapping = 2,  // "redir-host": the name was restored from a DNS mapping
  Hosts = 3,    // the address came from the hosts table
};
// "normal", "fake-ip", "redir-host", "hosts"; any other value "unknown".
std::string_view String(DNSMode mode);
inline std::string_view MarshalText(DNSMode mode) {
  return String(mode);
}
// Case-insensitive "normal", "fake-ip" or "redir-host"; anything else (also "hosts") fails
// with "invalid mode" and leaves `out` unchanged.
Status UnmarshalText(std::string_view text, DNSMode& out);
template <typename BasicJson>
void to_json(BasicJson& j, DNSMode mode) {
  j = std::string(String(mode));
}

enum class DNSPrefer : int64_t {
  DualStack = 0,
  IPv4Only = 1,
  IPv6Only = 2,
  IPv4Prefer = 3,
  IPv6Prefer = 4,
};
// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; any other value "dual".
std::string_view String(DNSPrefer prefer);
// Case-insensitive; any text outside the table reads as dual without an error.
Status UnmarshalText(std::string_view text, DNSPrefer& out);

enum class FilterMode : int64_t {
  BlackList = 0,
  WhiteList = 1,
  Rule = 2,
};
// "blacklist", "whitelist", "rule"; any other value "unknown".
std::string_view String(FilterMode mode);
// Case-insensitive; any other text fails with "invalid mode".
Status UnmarshalText(std::string_view text, FilterMode& out);

// HTTP version of an HTTPS nameserver.
using HTTPVersion = std::string_view;
inline constexpr HTTPVersion HTTPVersion11 = "http/1.1";
inline constexpr HTTPVersion HTTPVersion2 = "h2";
inline constexpr HTTPVersion HTTPVersion3 = "h3";

}  // namespace tessik::constant
