#pragma once
// The congestion controller of a TUIC connection, chosen by name.

#include <string_view>

#include "component/quic/quic.h"

namespace tessik::tuic {

// "cubic" and "new_reno" install the engine's sender; the BBR names ("bbr", "bbr_vude_v1",
// "bbr_vude_v2") are not built into the QUIC layer yet: the connection keeps its CUBIC sender
// and a warning says so once. Any other name keeps the connection's own controller.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view profile);

}  // namespace tessik::tuic
