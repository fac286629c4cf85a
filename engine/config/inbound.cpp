// The inbound side of the document: users, configured listeners, TUN and TUIC server
// settings, and the sniffer.

#include "common/text/unicode.h"
#include "common/utils/ranges.h"
#include "config/parsers.h"
#include "constant/sniffer/sniffer.h"
#include "listener/listener.h"
#include "log/log.h"

namespace tessik::config {

namespace {

// The sniffer kind of a name, whatever its letter case.
std::optional<constant::sniffer::Type> SnifferKind(std::string_view name) {
  using constant::sniffer::Type;
  for (Type kind : {Type::TLS, Type::HTTP, Type::QUIC}) {
    if (text::EqualFold(constant::sniffer::String(kind), name)) return kind;
  }
  return std::nullopt;
}

// The proxy a `tunnels` entry names: the fourth part of the text form or the map's "proxy".
std::string TunnelProxy(const utils::Value& entry) {
  if (entry.is_string()) {
    const std::vector<std::string> parts = text::Split(entry.get_ref<const std::string&>(), ',');
    return parts.size() == 4 ? std::string(text::TrimSpace(parts[3])) : std::string();
  }
  auto proxy = entry.is_object() ? entry.find("proxy") : entry.end();
  return proxy != entry.end() && proxy->is_string() ? proxy->get<std::string>() : std::string();
}

}  // namespace

Result<ListenerMap> parseListeners(const RawConfig& raw) {
  ListenerMap listeners;
  if (!raw.Listeners) return listeners;
  for (size_t index = 0; index < raw.Listeners->size(); ++index) {
    auto listener = listener::ParseListener((*raw.Listeners)[index]);
    if (!listener) {
      return Fail(Error::WithCause(fmt::format("listener {}: {}", index, listener.error()),
                                   listener.error()));
    }
    const std::string name = (*listener)->Name();
    if (listeners.contains(name)) return Fail(Errorf("listener {} is the duplicate name", name));
    listeners.emplace(name, std::move(*listener));
  }
  return listeners;
}

void parseTun(const RawTun& rawTun, const config::DNS& dnsCfg, General& general) {
  // The device sits at the start of the fake-IP range, in a /30 of its own.
  static const net::Prefix kDefaultRange = net::Prefix::Parse("198.18.0.1/16").value();
  const net::Prefix range = dnsCfg.FakeIPRange.value_or(kDefaultRange);
  listener::config::Tun tun;
  static_cast<listener::config::TunSection&>(tun) = rawTun;
  tun.Inet4Address = {net::Prefix(range.Addr(), 30)};
  general.Tun = std::move(tun);
}

void parseTuicServer(const RawTuicServer& rawTuic, General& general) {
  listener::config::TuicServer& tuic = general.TuicServer;
  tuic.Enable = rawTuic.Enable;
  tuic.Listen = rawTuic.Listen;
  tuic.Token = rawTuic.Token.value_or(std::vector<std::string>{});
  tuic.Users = rawTuic.Users.value_or(std::map<std::string, std::string>{});
  tuic.Certificate = rawTuic.Certificate;
  tuic.PrivateKey = rawTuic.PrivateKey;
  tuic.CongestionController = rawTuic.CongestionController;
  tuic.MaxIdleTime = static_cast<int>(rawTuic.MaxIdleTime);
  tuic.AuthenticationTimeout = static_cast<int>(rawTuic.AuthenticationTimeout);
  tuic.ALPN = rawTuic.ALPN;
  tuic.MaxUdpRelayPacketSize = static_cast<int>(rawTuic.MaxUdpRelayPacketSize);
  tuic.CWND = static_cast<int>(rawTuic.CWND);
}

Result<std::vector<utils::Value>> parseTunnels(const RawConfig& raw,
                                               const tunnel::ProxyMap& proxies) {
  std::vector<utils::Value> tunnels = raw.Tunnels.value_or(std::vector<utils::Value>{});
  for (const utils::Value& entry : tunnels) {
    const std::string proxy = TunnelProxy(entry);
    if (!proxy.empty() && !proxies.contains(proxy)) {
      return Fail(Errorf("tunnel proxy {} not found", proxy));
    }
  }
  return tunnels;
}

std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords) {
  std::vector<auth::AuthUser> users;
  for (const std::string& line : rawRecords) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return users;
}

Result<sniffer::Config> parseSniffer(const RawSniffer& snifferRaw,
                                     const tunnel::RuleProviderMap& ruleProviders) {
  sniffer::Config cfg;
  cfg.Enable = snifferRaw.Enable;
  cfg.ForceDnsMapping = snifferRaw.ForceDnsMapping;
  cfg.ParsePureIp = snifferRaw.ParsePureIp;

  if (!snifferRaw.Sniff.empty()) {
    for (const auto& [name, entry] : snifferRaw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports);
      if (!ports) return Fail(ports.error());
      auto kind = SnifferKind(name);
      if (!kind) return Fail(Errorf("not find the sniffer[{}]", name));
      cfg.Sniffers[*kind] = {entry.OverrideDest.value_or(snifferRaw.OverrideDest),
                             std::move(*ports)};
    }
  } else {
    const std::vector<std::string> none;
    const std::vector<std::string>& names = snifferRaw.Sniffing ? *snifferRaw.Sniffing : none;
    if (cfg.Enable && !names.empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = utils::NewUnsignedRangesFromList<uint16_t>(snifferRaw.Ports);
    if (!ports) return Fail(ports.error());
    for (const std::string& name : names) {
      auto kind = SnifferKind(name);
      if (!kind) return Fail(Errorf("not find the sniffer[{}]", name));
      cfg.Sniffers[*kind] = {snifferRaw.OverrideDest, *ports};
    }
  }

  auto wrap = [](std::string_view what, const Error& err) {
    return Error::WithCause(fmt::format("error in {}, error:{}", what, err), err);
  };
  auto forceDomain =
      parseDomain(snifferRaw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!forceDomain) return Fail(wrap("force-domain", forceDomain.error()));
  cfg.ForceDomain = std::move(*forceDomain);

  static const std::vector<std::string> kNone;
  auto skipSrc = parseIPCIDR(snifferRaw.SkipSrcAddress.value_or(kNone), nullptr,
                             "sniffer.skip-src-address", ruleProviders);
  if (!skipSrc) return Fail(wrap("skip-src-address", skipSrc.error()));
  cfg.SkipSrcAddress = std::move(*skipSrc);

  auto skipDst = parseIPCIDR(snifferRaw.SkipDstAddress.value_or(kNone), nullptr,
                             "sniffer.skip-dst-address", ruleProviders);
  if (!skipDst) return Fail(wrap("skip-dst-address", skipDst.error()));
  cfg.SkipDstAddress = std::move(*skipDst);

  auto skipDomain =
      parseDomain(snifferRaw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skipDomain) return Fail(wrap("skip-domain", skipDomain.error()));
  cfg.SkipDomain = std::move(*skipDomain);
  return cfg;
}

}  // namespace tessik::config
