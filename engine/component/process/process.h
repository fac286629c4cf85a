#pragma once
// Which program owns a local socket, for process rules. On Linux the socket is asked of the
// kernel's socket diagnostics by its local port (the kernel's socket tables, /proc/net/tcp, udp
// and their v6 forms, where netlink is missing) and its owner found among the descriptors of
// every process; nothing is cached between look-ups.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::process {

enum class FindProcessMode : uint32_t { Strict = 0, Always = 1, Off = 2 };
std::string_view String(FindProcessMode mode);
// Case-insensitive "strict", "always", "off"; else "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

struct Owner {
  uint32_t Uid = 0;
  std::string Path;
};

// `network` is "tcp" or "udp" (else "invalid network"); "process not found" when no socket of
// that local address and port is known.
Result<Owner> FindProcessName(std::string_view network, const net::IpAddr& ip, uint16_t port);

// No package names on this platform: always "not support on this platform".
Result<std::string> FindPackageName(std::string_view path);

namespace detail {
// One row of a kernel socket table that matched.
struct SocketRow {
  uint64_t Inode = 0;
  uint32_t Uid = 0;
};
// Searches the text of one /proc/net table for the local address and port; a TCP table only
// counts established rows (state 01); a UDP row bound to the unspecified address matches any
// address.
std::optional<SocketRow> SearchTable(std::string_view table, bool tcp, const net::IpAddr& ip,
                                     uint16_t port);
}  // namespace detail

}  // namespace tessik::process
