#include "transport/hysteria2/options.h"

#include <algorithm>

#include "common/utils/ranges.h"

namespace tessik::transport::hysteria2 {

Result<std::string> SalamanderPassword(std::string_view obfs, std::string_view obfsPassword) {
  if (obfs.empty()) return std::string();
  if (obfsPassword.empty()) return Fail("missing obfs password");
  if (obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", obfs));
  return std::string(obfsPassword);
}

Result<PortHopping> ParsePortHopping(std::string_view ports, std::string_view hopInterval,
                                     uint16_t port) {
  PortHopping hop;
  if (!ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(ports);
    if (!ranges) return Fail(ranges.error());
    ranges->Range([&](uint16_t p) {
      hop.ports.push_back(p);
      return true;
    });
  }
  if (!hop.ports.empty()) {
    auto interval = utils::NewUnsignedRange<uint32_t>(hopInterval);
    if (!interval) return Fail(interval.error());
    uint32_t low = interval->start;
    if (low == 0) {
      low = 30;
    } else if (low < 5) {
      low = 5;
    }
    uint32_t high = std::max(interval->end, low);
    hop.minInterval = std::chrono::seconds(low);
    hop.maxInterval = std::chrono::seconds(high);
  }
  if (port == 0 && hop.ports.empty()) return Fail("invalid port");
  return hop;
}

void ApplyQuicDefaults(quic::Config& config) {
  if (config.initialStreamWindow == 0) config.initialStreamWindow = DefaultStreamReceiveWindow;
  if (config.maxStreamWindow == 0) config.maxStreamWindow = DefaultStreamReceiveWindow;
  if (config.initialConnectionWindow == 0)
    config.initialConnectionWindow = DefaultConnReceiveWindow;
  if (config.maxConnectionWindow == 0) config.maxConnectionWindow = DefaultConnReceiveWindow;
  config.maxIdleTimeout = std::chrono::seconds(30);
  config.keepAlivePeriod = std::chrono::seconds(10);
  config.enableDatagrams = true;
}

}  // namespace tessik::transport::hysteria2
