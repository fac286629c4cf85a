#include "testing/tshark.h"

#include <cstdio>
#include <fstream>

#include "testing/peer_process.h"

namespace tessik::testing {

// Writes the hellos as TCP payloads (client to port 443) of a pcap file.
void WriteHelloPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& hellos) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(1);  // Ethernet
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
    u32(0);
    u32(0);
    u32(static_cast<uint32_t>(frame.size()));
    u32(static_cast<uint32_t>(frame.size()));
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size()));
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
