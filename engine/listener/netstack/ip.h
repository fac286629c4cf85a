#pragma once
// IP packet helpers shared by the TUN's stacks: parsing a packet's addresses and transport
// header, the Internet checksum (whole and incremental) and building UDP datagrams.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/net/addr.h"

namespace tessik::listener::netstack::ip {

inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;
inline constexpr uint8_t kICMP = 1;
inline constexpr uint8_t kICMPv6 = 58;

inline uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

// The one's-complement sum of `bytes` as 16-bit words, added to `sum` (not folded).
uint32_t SumWords(std::span<const uint8_t> bytes, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

// Incremental update of a checksum for 16-bit words that changed from `from` to `to`
// (equal, even lengths), without reading the rest of the packet again.
void AdjustChecksum(uint8_t* field, std::span<const uint8_t> from, std::span<const uint8_t> to);
// The same for a field that holds a partial sum (not complemented) that a device completes.
void AdjustPartialChecksum(uint8_t* field, std::span<const uint8_t> from,
                           std::span<const uint8_t> to);

// One parsed IP packet: where the addresses and the transport header are.
struct Parsed {
  bool v6 = false;
  uint8_t proto = 0;
  size_t l4 = 0;      // offset of the transport header
  size_t length = 0;  // bytes of the packet (without padding)
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  size_t addrLen = 0;
};

// False for anything but a whole IPv4 or IPv6 packet (fragments included: they are not
// reassembled).
bool Parse(std::span<uint8_t> pkt, Parsed& p);

net::IpAddr AddrOf(const uint8_t* bytes, size_t len);

// Pseudo-header sum of a transport header of `l4Length` bytes.
uint32_t PseudoSum(const Parsed& p, size_t l4Length);

// Writes an IPv4 (20 bytes) or IPv6 (40 bytes) header for `l4Length` bytes of `proto` from
// `from` to `to` (one family) at the start of `out`, which must be large enough, and returns
// the header's length.
size_t WriteHeader(uint8_t* out, const net::IpAddr& from, const net::IpAddr& to, uint8_t proto,
                   size_t l4Length);

// Builds an IP packet with a UDP datagram from `from` to `to` into `out`.
void BuildUdp(std::vector<uint8_t>& out, const net::IpAddr& from, uint16_t fromPort,
              const net::IpAddr& to, uint16_t toPort, std::span<const uint8_t> payload);

}  // namespace tessik::listener::netstack::ip
