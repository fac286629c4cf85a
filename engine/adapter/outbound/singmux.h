#pragma once
// The multiplexing wrapper's settings (the proxy-map key "smux"). The multiplexing client is
// not part of this build: a proxy that asks for it fails to build with the client's refusal,
// so no proxy silently goes without the multiplexing its server expects.

#include <cstdint>
#include <string>

#include "adapter/outbound/base.h"

namespace tessik::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up{};
  std::string Down{};

  static constexpr auto Fields() {
    using S = BrutalOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Up>("up,omitempty"),
                             structure::Field<&S::Down>("down,omitempty"));
  }
};

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol{};
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts{};

  static constexpr auto Fields() {
    using S = SingMuxOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Protocol>("protocol,omitempty"),
                             structure::Field<&S::MaxConnections>("max-connections,omitempty"),
                             structure::Field<&S::MinStreams>("min-streams,omitempty"),
                             structure::Field<&S::MaxStreams>("max-streams,omitempty"),
                             structure::Field<&S::Padding>("padding,omitempty"),
                             structure::Field<&S::Statistic>("statistic,omitempty"),
                             structure::Field<&S::OnlyTcp>("only-tcp,omitempty"),
                             structure::Field<&S::BrutalOpts>("brutal-opts,omitempty"));
  }
};

// The multiplexing wrapper around `adapter`. Without a multiplexing client in this build it
// refuses every protocol with "unknown protocol: <protocol>".
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter);

}  // namespace tessik::outbound
