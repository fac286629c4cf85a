#pragma once
// Segment counters of a TCP socket, for tests of how bytes are cut into segments on the wire.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

namespace tessik::testing {

struct TcpSegments {
  uint32_t out = 0;     // every segment sent, pure ACKs and FINs included
  uint32_t dataIn = 0;  // received segments that carried data
  uint32_t unsent = 0;  // bytes written and not yet sent
};

// The kernel's tcp_info goes on past the fields of the C library's copy; these counters follow.
inline TcpSegments SegmentsOf(int fd) {
  struct {
    tcp_info head;
    uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    uint32_t segsOut, segsIn, notsentBytes, minRtt, dataSegsIn, dataSegsOut;
  } info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return {info.segsOut, info.dataSegsIn, info.notsentBytes};
}

}  // namespace tessik::testing
