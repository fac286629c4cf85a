#include "listener/netstack/ip.h"

#include <cstring>

namespace tessik::listener::netstack::ip {

uint32_t SumWords(std::span<const uint8_t> bytes, uint32_t sum) {
  size_t i = 0;
  // Four words at a time into a wide sum: the checksum of every segment goes through here.
  uint64_t wide = sum;
  for (; i + 8 <= bytes.size(); i += 8) {
    wide += Load16(&bytes[i]);
    wide += Load16(&bytes[i + 2]);
    wide += Load16(&bytes[i + 4]);
    wide += Load16(&bytes[i + 6]);
  }
  for (; i + 1 < bytes.size(); i += 2) wide += Load16(&bytes[i]);
  if (i < bytes.size()) wide += static_cast<uint64_t>(bytes[i]) << 8;
  while ((wide >> 32) != 0) wide = (wide & 0xffffffff) + (wide >> 32);
  return static_cast<uint32_t>(wide);
}

uint16_t Fold(uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void AdjustChecksum(uint8_t* field, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  uint32_t sum = static_cast<uint16_t>(~Load16(field));
  for (size_t i = 0; i + 1 < from.size(); i += 2) {
    sum += static_cast<uint16_t>(~Load16(&from[i]));
    sum += Load16(&to[i]);
  }
  Store16(field, static_cast<uint16_t>(~Fold(sum)));
}

void AdjustPartialChecksum(uint8_t* field, std::span<const uint8_t> from,
                           std::span<const uint8_t> to) {
  uint32_t sum = Load16(field);
  for (size_t i = 0; i + 1 < from.size(); i += 2) {
    sum += static_cast<uint16_t>(~Load16(&from[i]));
    sum += Load16(&to[i]);
  }
  Store16(field, Fold(sum));
}

bool Parse(std::span<uint8_t> pkt, Parsed& p) {
  if (pkt.size() < 20) return false;
  const int version = pkt[0] >> 4;
  if (version == 4) {
    const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    const size_t total = Load16(&pkt[2]);
    if (ihl < 20 || total < ihl || total > pkt.size()) return false;
    if ((Load16(&pkt[6]) & 0x3fff) != 0) return false;
    p = Parsed{false, pkt[9], ihl, total, &pkt[12], &pkt[16], 4};
    return true;
  }
  if (version == 6) {
    if (pkt.size() < 40) return false;
    const size_t total = 40 + static_cast<size_t>(Load16(&pkt[4]));
    if (total > pkt.size()) return false;
    p = Parsed{true, pkt[6], 40, total, &pkt[8], &pkt[24], 16};
    return true;
  }
  return false;
}

net::IpAddr AddrOf(const uint8_t* bytes, size_t len) {
  return net::IpAddr::FromBytes(std::span<const uint8_t>(bytes, len));
}

uint32_t PseudoSum(const Parsed& p, size_t l4Length) {
  uint32_t sum = SumWords({p.src, p.addrLen});
  sum = SumWords({p.dst, p.addrLen}, sum);
  sum += p.proto;
  sum += static_cast<uint32_t>(l4Length);
  return sum;
}

size_t WriteHeader(uint8_t* out, const net::IpAddr& from, const net::IpAddr& to, uint8_t proto,
                   size_t l4Length) {
  const bool v6 = to.Is6();
  const net::IpAddr source = v6 ? from.As6() : from.Unmap();
  auto fromBytes = source.Bytes();
  auto toBytes = to.Bytes();
  if (v6) {
    std::memset(out, 0, 40);
    out[0] = 0x60;
    Store16(&out[4], static_cast<uint16_t>(l4Length));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(&out[8], fromBytes.data(), 16);
    std::memcpy(&out[24], toBytes.data(), 16);
    return 40;
  }
  std::memset(out, 0, 20);
  out[0] = 0x45;
  Store16(&out[2], static_cast<uint16_t>(20 + l4Length));
  Store16(&out[6], 0x4000);  // don't fragment: the stacks size their segments to the MTU
  out[8] = 64;
  out[9] = proto;
  std::memcpy(&out[12], fromBytes.data(), 4);
  std::memcpy(&out[16], toBytes.data(), 4);
  Store16(&out[10], static_cast<uint16_t>(~Fold(SumWords({out, 20}))));
  return 20;
}

void BuildUdp(std::vector<uint8_t>& out, const net::IpAddr& from, uint16_t fromPort,
              const net::IpAddr& to, uint16_t toPort, std::span<const uint8_t> payload) {
  const bool v6 = to.Is6();
  const size_t udpLen = 8 + payload.size();
  out.resize((v6 ? 40 : 20) + udpLen);
  const size_t ipLen = WriteHeader(out.data(), from, to, kUDP, udpLen);
  uint8_t* udp = &out[ipLen];
  Store16(udp, fromPort);
  Store16(udp + 2, toPort);
  Store16(udp + 4, static_cast<uint16_t>(udpLen));
  Store16(udp + 6, 0);
  std::memcpy(udp + 8, payload.data(), payload.size());
  Parsed p{v6,           kUDP, ipLen, out.size(), v6 ? &out[8] : &out[12], v6 ? &out[24] : &out[16],
           v6 ? 16u : 4u};
  uint16_t sum = static_cast<uint16_t>(~Fold(SumWords({udp, udpLen}, PseudoSum(p, udpLen))));
  Store16(udp + 6, sum == 0 ? 0xffff : sum);
}

}  // namespace tessik::listener::netstack::ip
