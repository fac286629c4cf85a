#pragma once

// Who owns a loopback TCP socket, asked of the kernel's socket diagnostics (netlink, this
// network namespace) and read from a process's descriptors. The app asks before it trusts a peer on
// 127.0.0.1: the core that dials back, and the helper service's listening port.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tessik::app {

struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The socket bound to 127.0.0.1:localPort and connected to 127.0.0.1:remotePort.
std::optional<SocketOwner> findConnectedSocket(std::uint16_t localPort, std::uint16_t remotePort);
// The socket listening on 127.0.0.1:port (or on every address at that port).
std::optional<SocketOwner> findListeningSocket(std::uint16_t port);
// Whether the process holds the socket among its descriptors.
bool processHoldsSocket(pid_t pid, std::uint64_t inode);

}  // namespace tessik::app
