#include "listener/inbound/mieru_kind.h"

#include "log/log.h"

namespace tessik::listener::inbound {

Status validateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.Users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  if (!o.TrafficPattern.empty()) return ::tessik::mieru::ValidateTrafficPattern(o.TrafficPattern);
  return {};
}

Result<mieru::ServerConfig> buildMieruServerConfig(
    const MieruOption& o, const std::vector<utils::Range<uint16_t>>& ports) {
  if (auto st = validateMieruOption(o); !st) {
    return Fail(
        Error::WithCause("failed to validate mieru option: " + st.error().Text(), st.error()));
  }
  if (ports.empty()) return Fail("port is not set");
  mieru::ServerConfig c;
  for (const auto& r : ports) {
    c.bindings.push_back(
        {r.start == r.end ? std::to_string(r.start) : fmt::format("{}-{}", r.start, r.end),
         o.Transport});
  }
  for (const auto& [name, password] : o.Users) c.users.emplace_back(name, password);
  c.trafficPattern = o.TrafficPattern;
  if (o.UserHintIsMandatory) c.userHintIsMandatory = true;
  return c;
}

Status Mieru::Listen(TunnelPtr tunnel) {
  if (l_) return {};
  auto l = mieru::Listener::New(server_, JoinAddresses(StartAddresses()), std::move(tunnel),
                                base_.Additions());
  if (!l)
    return Fail(Error::WithCause("failed to start mieru server: " + l.error().Text(), l.error()));
  l_ = std::move(*l);
  log::Infoln("Mieru[{}] proxy listening at: {}", Name(), RawAddress());
  return {};
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
  auto base = Base::New(option.Base);
  if (!base) return Fail(base.error());
  auto server = buildMieruServerConfig(option, base->Ports());
  if (!server) {
    return Fail(Error::WithCause("failed to build mieru server config: " + server.error().Text(),
                                 server.error()));
  }
  return std::make_shared<Mieru>(std::make_shared<const Options<MieruOption>>(std::move(option)),
                                 std::move(*base), std::move(*server));
}

}  // namespace tessik::listener::inbound
