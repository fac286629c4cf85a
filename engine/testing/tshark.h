#pragma once
// tshark as a test's decoder of TLS hellos: hellos written as the TCP payloads of a pcap file,
// and tshark run on it.

#include <cstdint>
#include <string>
#include <vector>

namespace tessik::testing {

// Writes the client hello messages as TLS records, one TCP segment each (client to port 443).
void WriteHelloPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& hellos);
// tshark's standard output for the arguments (empty when it cannot run).
std::string RunTshark(const std::vector<std::string>& args);

}  // namespace tessik::testing
