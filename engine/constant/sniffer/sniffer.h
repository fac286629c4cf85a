#pragma once
// The protocol sniffer kinds the configuration's "sniff" section names.

#include <cstdint>
#include <string_view>

namespace tessik::constant::sniffer {

enum class Type : int64_t { TLS = 0, HTTP = 1, QUIC = 2 };

// "TLS", "HTTP", "QUIC"; any other value "Unknown".
std::string_view String(Type type);

}  // namespace tessik::constant::sniffer
