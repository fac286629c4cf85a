#pragma once
// The congestion controller of a TUIC connection, chosen by name.

#include <string_view>

#include "component/quic/quic.h"

namespace tessik::tuic {

// "cubic" and "new_reno" install the engine's sender, "bbr_vude_v1" the first BBR sender,
// "bbr" and "bbr_vude_v2" the second one with `profile`; `cwnd` (0: 32) is the initial window
// in packets. Any other name keeps the connection's own controller.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view profile);

}  // namespace tessik::tuic
