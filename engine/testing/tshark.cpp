#include "testing/tshark.h"

#include <cstdio>
#include <fstream>

#include "testing/peer_process.h"

namespace tessik::testing {

namespace {

void U32(std::ofstream& out, uint32_t v) {
  out.write(reinterpret_cast<const char*>(&v), 4);
}

// A pcap file's header for frames of `linkType`.
void PcapHeader(std::ofstream& out, uint32_t linkType) {
  U32(out, 0xa1b2c3d4);
  const uint16_t version[2] = {2, 4};
  out.write(reinterpret_cast<const char*>(version), 4);
  U32(out, 0);
  U32(out, 0);
  U32(out, 65535);
  U32(out, linkType);
}

// One captured frame, whole, at time zero.
void PcapFrame(std::ofstream& out, const std::vector<uint8_t>& frame) {
  U32(out, 0);
  U32(out, 0);
  U32(out, static_cast<uint32_t>(frame.size()));
  U32(out, static_cast<uint32_t>(frame.size()));
  out.write(reinterpret_cast<const char*>(frame.data()),
            static_cast<std::streamsize>(frame.size()));
}

}  // namespace

// Writes the hellos as TCP payloads (client to port 443) of a pcap file.
void WriteHelloPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& hellos) {
  std::ofstream out(path, std::ios::binary);
  PcapHeader(out, 1);  // Ethernet
  uint16_t sport = 40000;
  for (const auto& hello : hellos) {
    std::vector<uint8_t> record = {22, 3, 1, static_cast<uint8_t>(hello.size() >> 8),
                                   static_cast<uint8_t>(hello.size())};
    record.insert(record.end(), hello.begin(), hello.end());
    std::vector<uint8_t> frame(14, 0);
    frame[12] = 0x08;  // IPv4
    size_t ipLen = 20 + 20 + record.size();
    std::vector<uint8_t> ip = {0x45,
                               0,
                               static_cast<uint8_t>(ipLen >> 8),
                               static_cast<uint8_t>(ipLen),
                               0,
                               1,
                               0x40,
                               0,
                               64,
                               6,
                               0,
                               0,
                               127,
                               0,
                               0,
                               1,
                               127,
                               0,
                               0,
                               2};
    ++sport;
    std::vector<uint8_t> tcp = {static_cast<uint8_t>(sport >> 8),
                                static_cast<uint8_t>(sport),
                                0x01,
                                0xbb,
                                0,
                                0,
                                0,
                                1,
                                0,
                                0,
                                0,
                                1,
                                0x50,
                                0x18,
                                0xff,
                                0xff,
                                0,
                                0,
                                0,
                                0};
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), tcp.begin(), tcp.end());
    frame.insert(frame.end(), record.begin(), record.end());
    PcapFrame(out, frame);
  }
}

void WriteUdpPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams,
                  uint16_t port) {
  std::ofstream out(path, std::ios::binary);
  PcapHeader(out, 228);  // raw IPv4
  for (const auto& d : datagrams) {
    const size_t udpLen = 8 + d.size();
    const size_t ipLen = 20 + udpLen;
    auto hi = [](size_t v) { return static_cast<uint8_t>(v >> 8); };
    auto lo = [](size_t v) { return static_cast<uint8_t>(v); };
    std::vector<uint8_t> packet = {0x45, 0, hi(ipLen), lo(ipLen), 0, 1, 0x40, 0, 64, 17,
                                   0,    0, 127,       0,         0, 1, 127,  0, 0,  2};
    // Source port 40000; checksum 0 (none, as IPv4 allows).
    std::vector<uint8_t> udp = {0x9c, 0x40, hi(port), lo(port), hi(udpLen), lo(udpLen), 0, 0};
    packet.insert(packet.end(), udp.begin(), udp.end());
    packet.insert(packet.end(), d.begin(), d.end());
    PcapFrame(out, packet);
  }
}

void WriteTcpPcap(const std::string& path, const std::vector<TcpSegment>& segments, uint16_t port) {
  std::ofstream out(path, std::ios::binary);
  PcapHeader(out, 228);  // raw IPv4
  auto hi = [](size_t v) { return static_cast<uint8_t>(v >> 8); };
  auto lo = [](size_t v) { return static_cast<uint8_t>(v); };
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
  };
  uint32_t seq[2] = {1000, 5000};  // client's, server's
  for (const auto& s : segments) {
    const int from = s.fromClient ? 0 : 1;
    const size_t ipLen = 20 + 20 + s.payload.size();
    std::vector<uint8_t> packet = {0x45, 0, hi(ipLen), lo(ipLen), 0, 1, 0x40, 0, 64, 6, 0, 0};
    const std::vector<uint8_t> client = {127, 0, 0, 1}, server = {127, 0, 0, 2};
    packet.insert(packet.end(), (s.fromClient ? client : server).begin(),
                  (s.fromClient ? client : server).end());
    packet.insert(packet.end(), (s.fromClient ? server : client).begin(),
                  (s.fromClient ? server : client).end());
    const uint16_t sport = s.fromClient ? 40000 : port, dport = s.fromClient ? port : 40000;
    packet.insert(packet.end(), {hi(sport), lo(sport), hi(dport), lo(dport)});
    be32(packet, seq[from]);
    be32(packet, seq[1 - from]);
    // Header of 20 bytes, PSH and ACK, a full window, no checksum check in tshark by default.
    packet.insert(packet.end(), {0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});
    packet.insert(packet.end(), s.payload.begin(), s.payload.end());
    seq[from] += static_cast<uint32_t>(s.payload.size());
    PcapFrame(out, packet);
  }
}

std::string RunTshark(const std::vector<std::string>& args) {
  auto tshark = testing::FindProgram("tshark");
  std::string command = *tshark;
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace tessik::testing
