#pragma once
// A TCP socket's state as the kernel reports it, with the fields past the C library's copy.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace tessik::net {

// The kernel's tcp_info goes on past the fields of the C library's copy; these follow.
struct KernelTcpInfo {
  tcp_info head;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn, notsentBytes, minRtt, dataSegsIn, dataSegsOut;
};

// Reads `fd`'s tcp_info; returns how many bytes of `info` the kernel filled, 0 where it failed.
// An older kernel fills fewer fields: a caller checks that the one it reads was filled.
inline size_t ReadTcpInfo(int fd, KernelTcpInfo& info) {
  info = {};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return len;
}

}  // namespace tessik::net
