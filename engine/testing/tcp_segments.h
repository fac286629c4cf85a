#pragma once
// Segment counters of a TCP socket, for tests of how bytes are cut into segments on the wire.

#include <cstdint>

#include "common/net/tcp_info.h"

namespace tessik::testing {

struct TcpSegments {
  uint32_t out = 0;     // every segment sent, pure ACKs and FINs included
  uint32_t dataIn = 0;  // received segments that carried data
  uint32_t unsent = 0;  // bytes written and not yet sent
};

inline TcpSegments SegmentsOf(int fd) {
  net::KernelTcpInfo info;
  if (net::ReadTcpInfo(fd, info) == 0) return {};
  return {info.segsOut, info.dataSegsIn, info.notsentBytes};
}

}  // namespace tessik::testing
