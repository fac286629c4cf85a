#pragma once
// Which sender a Hysteria 2 connection gets, decided from the rates both ends announce during
// authentication (bytes per second; 0 means not known or not set). The client announces its
// receive rate in "Hysteria-CC-RX"; the server answers with its own receive rate, or "auto"
// when it wants the client to find the rate itself (BBR).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::transport::hysteria2 {

inline constexpr std::string_view AutoRate = "auto";

struct CongestionChoice {
  bool bbr = true;
  uint64_t bps = 0;  // Brutal's rate when !bbr
};

// The client's sender from its own send rate and the server's "Hysteria-CC-RX" answer: BBR for
// "auto" or without a send rate, else Brutal at the smaller of the send rate and the server's
// rate (a server rate of 0 sets no limit). An answer that is neither "auto" nor a decimal
// number fails.
Result<CongestionChoice> ClientCongestion(uint64_t sendBps, std::string_view serverRx);

struct ServerRates {
  uint64_t up = 0;    // the server's send rate
  uint64_t down = 0;  // the server's receive rate
  bool ignoreClientBandwidth = false;
};

// The server's sender for a client that announced receive rate `clientRx`; nothing when the
// connection is refused (a rate is demanded and none is offered).
std::optional<CongestionChoice> ServerCongestion(const ServerRates& rates, uint64_t clientRx);

// The server's "Hysteria-CC-RX" answer: "auto" when it ignores the client's bandwidth, else its
// receive rate.
std::string ServerRxHeader(const ServerRates& rates);

}  // namespace tessik::transport::hysteria2
