#include "core/listeners.h"

#include "adapter/inbound/access.h"
#include "component/auth/auth.h"
#include "listener/auth/auth.h"
#include "listener/inner/inner.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::core {

namespace {

std::shared_ptr<constant::Tunnel> DefaultTunnel() {
  // The process-wide tunnel outlives every listener; the pointer only lends it.
  return std::shared_ptr<constant::Tunnel>(&tunnel::Default(), [](constant::Tunnel*) {});
}

template <typename List>
std::vector<net::Prefix> Prefixes(const List& list) {
  return std::vector<net::Prefix>(list.begin(), list.end());
}

}  // namespace

Status RecreateListeners(const executor::Config& cfg) {
  const config::RawConfig& raw = cfg.Raw;
  auto tunnel = DefaultTunnel();
  listener::SetAllowLan(raw.AllowLan);
  inbound::SetSkipAuthPrefixes(raw.SkipAuthPrefixes ? Prefixes(*raw.SkipAuthPrefixes)
                                                    : std::vector<net::Prefix>());
  inbound::SetAllowedIPs(Prefixes(raw.LanAllowedIPs));
  inbound::SetDisAllowedIPs(raw.LanDisAllowedIPs ? Prefixes(*raw.LanDisAllowedIPs)
                                                 : std::vector<net::Prefix>());
  listener::SetBindAddress(raw.BindAddress);
  listener::PatchInboundListeners(cfg.Listeners, tunnel, true);
  listener::ReCreateHTTP(static_cast<int>(raw.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(raw.SocksPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(raw.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(raw.TProxyPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(raw.MixedPort), tunnel);
  listener::ReCreateShadowSocks(raw.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(raw.VmessConfig, tunnel);
  listener::ReCreateTuic(cfg.General.TuicServer, tunnel);
  // "updateConfig" patches the raw section; the device address is the parse's.
  listener::config::Tun tun;
  static_cast<listener::config::TunSection&>(tun) = raw.Tun;
  tun.Inet4Address = cfg.General.Tun.Inet4Address;
  if (auto st = listener::ReCreateTun(tun, tunnel); !st) {
    return Fail(Error::Wrap(st.error(), "Start TUN listening error"));
  }
  return {};
}

void CloseListeners() {
  listener::StopListener();
}

void updateUsers(const std::vector<std::string>& authentication) {
  std::vector<auth::AuthUser> users;
  for (const auto& entry : authentication) {
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      log::Warnln("authentication entry without a password ignored");
      continue;
    }
    users.push_back(auth::AuthUser{entry.substr(0, colon), entry.substr(colon + 1)});
  }
  listener::auth::DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

void updateTunnels(const std::vector<listener::config::Tunnel>& tunnels) {
  listener::PatchTunnel(tunnels, DefaultTunnel());
}

void initInnerTcp() {
  listener::inner::New(DefaultTunnel());
}

}  // namespace tessik::core
