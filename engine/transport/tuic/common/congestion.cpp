#include "transport/tuic/common/congestion.h"

#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace tessik::tuic {

void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view profile) {
  // The connection's own packet size: a controller told a larger one would take the
  // connection's for a decrease, which is fatal.
  const auto packet = static_cast<int64_t>(conn.PacketSize());
  const int64_t window = int64_t{cwnd > 0 ? cwnd : 32};
  if (name == "cubic" || name == "new_reno") {
    conn.SetCongestionControl(quic::NewDefaultController(name == "new_reno", packet));
  } else if (name == "bbr_vude_v1") {
    conn.SetCongestionControl(
        transport::tuic::congestion::NewBBRSender(packet, window * 1280, 12'800'000));
  } else if (name == "bbr" || name == "bbr_vude_v2") {
    conn.SetCongestionControl(transport::tuic::congestion_v2::NewBbrSender(
        packet, window * packet, 20000 * packet, std::string(profile)));
  }
}

}  // namespace tessik::tuic
