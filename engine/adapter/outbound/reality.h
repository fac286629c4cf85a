#pragma once
// "reality-opts": the server's key and short ID of a REALITY TLS client, checked when the
// adapter is built.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/structure/structure.h"
#include "component/tls/reality.h"

namespace tessik::outbound {

// What a REALITY handshake needs, in the TLS layer's own record.
using RealityParams = tls::RealityConfig;

struct RealityOptions {
  std::string PublicKey{};
  std::string ShortID{};
  bool SupportX25519MLKEM768 = false;

  static constexpr auto Fields() {
    using S = RealityOptions;
    return structure::Fields(
        structure::Field<&S::PublicKey>("public-key"),
        structure::Field<&S::ShortID>("short-id,omitempty"),
        structure::Field<&S::SupportX25519MLKEM768>("support-x25519mlkem768,omitempty"));
  }

  // None without a public key.
  Result<std::shared_ptr<const RealityParams>> Parse() const;
};

}  // namespace tessik::outbound
