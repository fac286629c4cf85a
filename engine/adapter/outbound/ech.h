#pragma once
// "ech-opts": Encrypted Client Hello for an adapter's TLS client, with a fixed configuration
// list or one looked up in the HTTPS record of a name at handshake time.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/structure/structure.h"

namespace tessik::ech {
struct Config;
}

namespace tessik::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config{};
  std::string QueryServerName{};

  static constexpr auto Fields() {
    using S = ECHOptions;
    return structure::Fields(
        structure::Field<&S::Enable>("enable,omitempty").In("obfs", "enable,omitempty"),
        structure::Field<&S::Config>("config,omitempty").In("obfs", "config,omitempty"),
        structure::Field<&S::QueryServerName>("query-server-name,omitempty")
            .In("obfs", "query-server-name,omitempty"));
  }

  // None when ECH is off. A fixed list is returned for every server name; without one the
  // HTTPS record of "query-server-name", or else of the handshake's server name, is asked
  // through the resolver for proxy servers.
  Result<std::shared_ptr<const ech::Config>> Parse() const;
};

}  // namespace tessik::outbound
