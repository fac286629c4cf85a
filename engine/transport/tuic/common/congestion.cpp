#include "transport/tuic/common/congestion.h"

#include <atomic>

#include "log/log.h"
#include "transport/tuic/congestion/bbr_sender.h"

namespace tessik::tuic {

void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view /*profile*/) {
  constexpr int64_t kPacketSize = 1280;
  if (name == "cubic" || name == "new_reno") {
    conn.SetCongestionControl(quic::NewDefaultController(name == "new_reno", kPacketSize));
    return;
  }
  if (name == "bbr_vude_v1") {
    conn.SetCongestionControl(transport::tuic::congestion::NewBBRSender(
        kPacketSize, int64_t{cwnd > 0 ? cwnd : 32} * 1280, 12'800'000));
    return;
  }
  if (name == "bbr" || name == "bbr_vude_v2") {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::Warnln("tuic: congestion controller {} is not available yet, using cubic", name);
    }
  }
}

}  // namespace tessik::tuic
