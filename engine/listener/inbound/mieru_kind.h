#pragma once
// The configured kind "mieru": the mieru server on the entry's ports.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/server_kinds.h"
#include "listener/mieru/server.h"

namespace tessik::listener::inbound {

struct MieruOption {
  BaseOption Base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  static constexpr auto Fields() {
    using S = MieruOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Transport>("transport"),
        structure::Field<&S::Users>("users"),
        structure::Field<&S::TrafficPattern>("traffic-pattern,omitempty"),
        structure::Field<&S::UserHintIsMandatory>("user-hint-is-mandatory,omitempty"));
  }
};

Status validateMieruOption(const MieruOption& option);
// Fails with "failed to validate mieru option: %w" or "port is not set".
Result<mieru::ServerConfig> buildMieruServerConfig(
    const MieruOption& option, const std::vector<utils::Range<uint16_t>>& ports);

class Mieru final : public ServerKind<MieruOption> {
 public:
  Mieru(std::shared_ptr<const Options<MieruOption>> config, Base base, mieru::ServerConfig server)
      : ServerKind(std::move(config), std::move(base), true), server_(std::move(server)) {}
  Status Listen(TunnelPtr tunnel) override;
  const mieru::ServerConfig& ServerConfig() const { return server_; }

 private:
  mieru::ServerConfig server_;
};

// Fails with "failed to build mieru server config: %w" or the base's error.
Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace tessik::listener::inbound
