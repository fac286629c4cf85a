#pragma once
// The checks and defaults that a "hysteria2" proxy's settings go through before its client is
// made: the Salamander password, the port-hopping list with its interval bounds, and the UDP
// message size.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/quic/quic.h"

namespace tessik::transport::hysteria2 {

inline constexpr uint32_t DefaultUDPMTU = 1197;
inline constexpr uint64_t DefaultStreamReceiveWindow = 8388608;
inline constexpr uint64_t DefaultConnReceiveWindow = 20971520;

// The Salamander password, "" without obfuscation. An "obfs" without "obfs-password" fails
// with "missing obfs password" (checked first), any type but "salamander" with
// "unknown obfs type: <type>".
Result<std::string> SalamanderPassword(std::string_view obfs, std::string_view obfsPassword);

struct PortHopping {
  std::vector<uint16_t> ports;  // empty: no hopping
  std::chrono::seconds minInterval{0};
  std::chrono::seconds maxInterval{0};
};

// "ports" as a range list (order and duplicates kept) and "hop-interval" as one range of
// seconds: a lower bound of 0 becomes 30 and one of 1 to 4 becomes 5, an upper bound below
// it becomes it. Without a list and without "port", fails with "invalid port".
Result<PortHopping> ParsePortHopping(std::string_view ports, std::string_view hopInterval,
                                     uint16_t port);

// What both ends of a connection take for granted: windows given as 0 take the defaults above,
// a 30-second idle time-out, a keep-alive every 10 seconds, and datagrams for UDP.
void ApplyQuicDefaults(quic::Config& config);

// "udp-mtu": 0 stands for 1197.
inline uint32_t UDPMTU(uint32_t configured) {
  return configured == 0 ? DefaultUDPMTU : configured;
}

}  // namespace tessik::transport::hysteria2
