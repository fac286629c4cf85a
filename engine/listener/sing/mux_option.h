#pragma once
// "mux-option" of the protocol servers: the settings of their multiplexing service.

#include <string>

#include "common/structure/structure.h"

namespace tessik::listener::sing {

// Fixed-rate congestion control of multiplexed sessions. Sessions run without it (one warning
// when a server asks for it), as our client does.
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
