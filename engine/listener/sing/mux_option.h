#pragma once
// "mux-option" of the protocol servers: the settings of their multiplexing service.

#include <string>

#include "common/structure/structure.h"

namespace tessik::listener::sing {

// Fixed-rate congestion control of multiplexed sessions: the server answers a client's rate
// exchange with its "down" and sends at the lower of its "up" and the client's receive rate.
// Where the kernel lacks the module, sessions run without it (one warning per listener).
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
  static constexpr auto Fields() {
    using S = BrutalOptions;
    return structure::Fields(structure::Field<&S::Enabled>("enabled"),
                             structure::Field<&S::Up>("up,omitempty"),
                             structure::Field<&S::Down>("down,omitempty"));
  }
};

// "mux-option" of the protocol servers.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  friend bool operator==(const MuxOption&, const MuxOption&) = default;
  static constexpr auto Fields() {
    using S = MuxOption;
    return structure::Fields(structure::Field<&S::Padding>("padding,omitempty"),
                             structure::Field<&S::Brutal>("brutal"));
  }
};

}  // namespace tessik::listener::sing
