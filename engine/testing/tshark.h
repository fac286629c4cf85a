#pragma once
// tshark as a test's decoder of TLS hellos: hellos written as the TCP payloads of a pcap file
// (or whole datagrams, such as QUIC's, as UDP payloads), and tshark run on it.

#include <cstdint>
#include <string>
#include <vector>

namespace tessik::testing {

// Writes the client hello messages as TLS records, one TCP segment each (client to port 443).
void WriteHelloPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& hellos);
// Writes datagrams as IPv4 UDP packets from 127.0.0.1 to 127.0.0.2:`port`, one each.
void WriteUdpPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams,
                  uint16_t port);
// Writes one TCP conversation, 127.0.0.1:40000 to 127.0.0.2:`port`, as raw IPv4 packets: each
// segment's payload in order, `fromClient` telling its direction, sequence numbers running on
// so that tshark reassembles the streams.
struct TcpSegment {
  bool fromClient = true;
  std::vector<uint8_t> payload;
};
void WriteTcpPcap(const std::string& path, const std::vector<TcpSegment>& segments, uint16_t port);
// tshark's standard output for the arguments (empty when it cannot run).
std::string RunTshark(const std::vector<std::string>& args);

}  // namespace tessik::testing
