#include "transport/hysteria2/congestion.h"

#include <algorithm>
#include <charconv>

namespace tessik::transport::hysteria2 {

Result<CongestionChoice> ClientCongestion(uint64_t sendBps, std::string_view serverRx) {
  if (serverRx == AutoRate) return CongestionChoice{};
  uint64_t serverBps = 0;
  auto [end, ec] = std::from_chars(serverRx.data(), serverRx.data() + serverRx.size(), serverBps);
  if (serverRx.empty() || ec != std::errc() || end != serverRx.data() + serverRx.size()) {
    return Fail(Errorf("invalid Hysteria-CC-RX: {}", serverRx));
  }
  if (sendBps == 0) return CongestionChoice{};
  uint64_t rate = serverBps == 0 ? sendBps : std::min(sendBps, serverBps);
  return CongestionChoice{.bbr = false, .bps = rate};
}

std::optional<CongestionChoice> ServerCongestion(const ServerRates& rates, uint64_t clientRx) {
  if (rates.ignoreClientBandwidth) {
    if (rates.down > 0 && clientRx == 0) return std::nullopt;
    if (rates.down == 0) return CongestionChoice{};
  }
  if (clientRx == 0) return CongestionChoice{};
  uint64_t rate = rates.up > 0 ? std::min(clientRx, rates.up) : clientRx;
  return CongestionChoice{.bbr = false, .bps = rate};
}

std::string ServerRxHeader(const ServerRates& rates) {
  if (rates.ignoreClientBandwidth) return std::string(AutoRate);
  return std::to_string(rates.down);
}

}  // namespace tessik::transport::hysteria2
