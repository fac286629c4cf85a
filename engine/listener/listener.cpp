#include "listener/listener.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "common/net/host_port.h"
#include "listener/http/server.h"
#include "listener/inbound/base.h"
#include "listener/inbound/kind.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/shadowsocks/server.h"
#include "listener/sing_tun/server.h"
#include "listener/sing_vmess/server.h"
#include "listener/socks/server.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tuic/server.h"
#include "listener/tunnel/tunnel.h"
#include "log/log.h"

namespace tessik::listener {

namespace {

// One running forwarder of the `tunnels` section with the texts its key was made from.
struct ForwarderEntry {
  std::string network;
  std::string address;  // as opened (after the LAN guard)
  std::string target;
  std::string proxy;
  std::unique_ptr<tunnel::Listener> tcp;
  std::unique_ptr<tunnel::PacketConn> udp;
};

struct Manager {
  std::atomic<bool> allowLan{false};
  std::atomic<std::shared_ptr<const std::string>> bindAddress{
      std::make_shared<const std::string>("*")};

  std::mutex httpMu;  // guards httpListener
  std::unique_ptr<http::Listener> httpListener;

  std::mutex socksMu;  // guards socksListener and socksUDPListener
  std::unique_ptr<socks::Listener> socksListener;
  std::unique_ptr<socks::UDPListener> socksUDPListener;

  std::mutex redirMu;  // guards redirListener and redirUDPListener
  std::unique_ptr<redir::Listener> redirListener;
  std::unique_ptr<tproxy::UDPListener> redirUDPListener;

  std::mutex tproxyMu;  // guards tproxyListener and tproxyUDPListener
  std::unique_ptr<tproxy::Listener> tproxyListener;
  std::unique_ptr<tproxy::UDPListener> tproxyUDPListener;

  std::mutex mixedMu;  // guards mixedListener and mixedUDPListener
  std::unique_ptr<mixed::Listener> mixedListener;
  std::unique_ptr<socks::UDPListener> mixedUDPListener;

  std::mutex tunMu;  // guards tunListener and lastTunConf
  std::unique_ptr<sing_tun::Listener> tunListener;
  config::Tun lastTunConf;

  std::mutex shadowSocksMu;  // guards shadowSocksListener
  std::unique_ptr<constant::MultiAddrListener> shadowSocksListener;
  std::mutex vmessMu;  // guards vmessListener
  std::unique_ptr<constant::MultiAddrListener> vmessListener;
  std::mutex tuicMu;  // guards tuicListener, lastTuicConf
  std::unique_ptr<tuic::Listener> tuicListener;
  config::TuicServer lastTuicConf;

  std::mutex tunnelMu;  // guards forwarders; taken by PatchTunnel only
  std::vector<ForwarderEntry> forwarders;

  std::mutex inboundMu;  // guards inbounds; taken by PatchInboundListeners only
  std::map<std::string, InboundListenerPtr> inbounds;
};

Manager& manager() {
  static auto* m = new Manager();  // the listeners live as long as the process
  return *m;
}

std::string CurrentAddr(int port) {
  return genAddr(BindAddress(), port, AllowLan());
}

int PortOf(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return 0;
  int port = 0;
  auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || ptr != hp->port.data() + hp->port.size()) return 0;
  return port;
}

template <typename L>
void CloseSlot(std::unique_ptr<L>& slot) {
  if (!slot) return;
  (void)slot->Close();
  slot.reset();
}

// Leaves a listener whose raw address equals `address` running and tells so; closes any other.
template <typename L>
bool KeepOrClose(std::unique_ptr<L>& slot, const std::string& address) {
  if (slot && slot->RawAddress() == address) return true;
  CloseSlot(slot);
  return false;
}

config::AuthServer GlobalSettings(const std::string& address) {
  config::AuthServer settings;
  settings.Enable = true;
  settings.Listen = address;
  settings.AuthStore = auth::DefaultAuthStore();
  return settings;
}

// The pair re-creation of the SOCKS and mixed families: the stream listener and its SOCKS
// UDP relay run together or not at all.
template <typename Stream>
void ReCreatePair(std::mutex& mu, std::unique_ptr<Stream>& stream,
                  std::unique_ptr<socks::UDPListener>& packet, int port, const TunnelPtr& tunnel,
                  std::string_view listening, std::string_view failure) {
  std::lock_guard lock(mu);
  std::string address = CurrentAddr(port);
  bool keepStream = KeepOrClose(stream, address);
  bool keepPacket = KeepOrClose(packet, address);
  if (keepStream && keepPacket) return;
  if (portIsZero(address)) return;
  auto s = Stream::NewWithConfig(GlobalSettings(address), tunnel);
  if (!s) {
    log::Errorln("{}", fmt::format(fmt::runtime(failure), s.error().Text()));
    return;
  }
  auto p = socks::UDPListener::NewUDP(address, tunnel);
  if (!p) {
    (void)(*s)->Close();
    log::Errorln("{}", fmt::format(fmt::runtime(failure), p.error().Text()));
    return;
  }
  stream = std::move(*s);
  packet = std::move(*p);
  log::Infoln("{}", fmt::format(fmt::runtime(listening), stream->Address()));
}

// The redirect and transparent-proxy families: an unchanged stream listener ends the call,
// and a failed UDP companion only warns.
template <typename Stream>
void ReCreateDiverted(std::mutex& mu, std::unique_ptr<Stream>& stream,
                      std::unique_ptr<tproxy::UDPListener>& packet, int port,
                      const TunnelPtr& tunnel, std::string_view udpFailure,
                      std::string_view listening, std::string_view failure) {
  std::lock_guard lock(mu);
  std::string address = CurrentAddr(port);
  if (stream) {
    if (stream->RawAddress() == address) return;
    CloseSlot(stream);
  }
  if (packet) {
    if (packet->RawAddress() == address) return;
    CloseSlot(packet);
  }
  if (portIsZero(address)) return;
  auto s = Stream::New(address, tunnel);
  if (!s) {
    log::Errorln("{}", fmt::format(fmt::runtime(failure), s.error().Text()));
    return;
  }
  stream = std::move(*s);
  auto p = tproxy::UDPListener::NewUDP(address, tunnel);
  if (!p) {
    log::Warnln("{}", fmt::format(fmt::runtime(udpFailure), p.error().Text()));
  } else {
    packet = std::move(*p);
  }
  log::Infoln("{}", fmt::format(fmt::runtime(listening), stream->Address()));
}

}  // namespace

namespace inbound {
bool AllowLanSwitch() {
  return AllowLan();
}
}  // namespace inbound

void SetAllowLan(bool allow) {
  manager().allowLan.store(allow);
}
bool AllowLan() {
  return manager().allowLan.load();
}
void SetBindAddress(std::string host) {
  manager().bindAddress.store(std::make_shared<const std::string>(std::move(host)));
}
std::string BindAddress() {
  return *manager().bindAddress.load();
}

std::string genAddr(std::string_view bind, int port, bool allowLan) {
  if (!allowLan) return fmt::format("127.0.0.1:{}", port);
  if (bind == "*") return fmt::format(":{}", port);
  // An IPv6 bind address works whether or not it was written in brackets.
  if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') {
    bind = bind.substr(1, bind.size() - 2);
  }
  return net::JoinHostPort(bind, std::to_string(port));
}

bool portIsZero(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  return !hp || hp->port.empty() || hp->port == "0";
}

void ReCreateHTTP(int port, TunnelPtr tunnel) {
  auto& m = manager();
  std::lock_guard lock(m.httpMu);
  std::string address = CurrentAddr(port);
  if (KeepOrClose(m.httpListener, address)) return;
  if (portIsZero(address)) return;
  auto l = http::Listener::NewWithConfig(GlobalSettings(address), std::move(tunnel));
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error().Text());
    return;
  }
  m.httpListener = std::move(*l);
  log::Infoln("HTTP proxy listening at: {}", m.httpListener->Address());
}

void ReCreateSocks(int port, TunnelPtr tunnel) {
  auto& m = manager();
  ReCreatePair(m.socksMu, m.socksListener, m.socksUDPListener, port, tunnel,
               "SOCKS proxy listening at: {}", "Start SOCKS server error: {}");
}

void ReCreateMixed(int port, TunnelPtr tunnel) {
  auto& m = manager();
  ReCreatePair(m.mixedMu, m.mixedListener, m.mixedUDPListener, port, tunnel,
               "Mixed(http+socks) proxy listening at: {}",
               "Start Mixed(http+socks) server error: {}");
}

void ReCreateRedir(int port, TunnelPtr tunnel) {
  auto& m = manager();
  ReCreateDiverted(m.redirMu, m.redirListener, m.redirUDPListener, port, tunnel,
                   "Failed to start Redir UDP Listener: {}", "Redirect proxy listening at: {}",
                   "Start Redir server error: {}");
}

void ReCreateTProxy(int port, TunnelPtr tunnel) {
  auto& m = manager();
  ReCreateDiverted(m.tproxyMu, m.tproxyListener, m.tproxyUDPListener, port, tunnel,
                   "Failed to start TProxy UDP Listener: {}", "TProxy server listening at: {}",
                   "Start TProxy server error: {}");
}

void ReCreateShadowSocks(const std::string& shadowSocksConfig, TunnelPtr tunnel) {
  auto& m = manager();
  std::lock_guard lock(m.shadowSocksMu);
  config::ShadowsocksServer wanted;
  bool parsed = false;
  if (!shadowSocksConfig.empty()) {
    if (auto url = shadowsocks::ParseSSURL(shadowSocksConfig)) {
      parsed = true;
      wanted.Enable = true;
      // A profile comes from a subscription: with LAN access off it listens on loopback only.
      wanted.Listen = inbound::LanGuard(url->listen, AllowLan());
      wanted.Password = url->password;
      wanted.Cipher = url->method;
      wanted.Udp = true;
    } else {
      log::Errorln("Start ShadowSocks server error: {}", url.error().Text());
    }
  }
  if (m.shadowSocksListener) {
    if (m.shadowSocksListener->Config() == wanted.String()) return;
    (void)m.shadowSocksListener->Close();
    m.shadowSocksListener.reset();
  }
  if (!parsed) return;
  auto l = sing_shadowsocks::New(wanted, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error().Text());
    return;
  }
  m.shadowSocksListener = std::move(*l);
  for (const auto& address : m.shadowSocksListener->AddrList()) {
    log::Infoln("ShadowSocks proxy listening at: {}", address.String());
  }
}

void ReCreateVmess(const std::string& vmessConfig, TunnelPtr tunnel) {
  auto& m = manager();
  std::lock_guard lock(m.vmessMu);
  config::VmessServer wanted;
  if (!vmessConfig.empty()) {
    if (auto url = sing_vmess::ParseVmessURL(vmessConfig)) {
      wanted = sing_vmess::FromURL(*url);
      // A profile comes from a subscription: with LAN access off it listens on loopback only.
      wanted.Listen = inbound::LanGuard(wanted.Listen, AllowLan());
    } else {
      log::Errorln("Start Vmess server error: {}", url.error().Text());
    }
  }
  if (m.vmessListener) {
    if (m.vmessListener->Config() == wanted.String()) return;
    (void)m.vmessListener->Close();
    m.vmessListener.reset();
  }
  if (!wanted.Enable) return;
  auto l = sing_vmess::Listener::New(wanted, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error().Text());
    return;
  }
  m.vmessListener = std::move(*l);
  for (const auto& address : m.vmessListener->AddrList()) {
    log::Infoln("Vmess proxy listening at: {}", address.String());
  }
}

void ReCreateTuic(const config::TuicServer& tuicConf, TunnelPtr tunnel) {
  auto& m = manager();
  std::lock_guard lock(m.tuicMu);
  m.lastTuicConf = tuicConf;
  if (m.tuicListener) {
    // The same record keeps the running server and its clients connected.
    if (m.tuicListener->Config() == tuicConf.String()) return;
    (void)m.tuicListener->Close();
    m.tuicListener.reset();
  }
  if (!tuicConf.Enable) return;
  auto l = tuic::Listener::New(tuicConf, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error().Text());
    return;
  }
  m.tuicListener = std::move(*l);
  for (const auto& address : m.tuicListener->AddrList()) {
    log::Infoln("Tuic proxy listening at: {}", address.String());
  }
}

Status ReCreateTun(const config::Tun& tunConf, TunnelPtr tunnel) {
  auto& m = manager();
  config::Tun wanted = tunConf;
  wanted.Sort();
  std::lock_guard lock(m.tunMu);
  Status result;
  if (m.tunListener && wanted.Equal(m.lastTunConf)) {
    m.tunListener->OnReload();
  } else {
    if (m.tunListener) {
      (void)m.tunListener->Close();
      m.tunListener.reset();
    }
    if (wanted.Enable) {
      auto l = sing_tun::Listener::New(std::move(tunnel), {}, wanted);
      if (l) {
        m.tunListener = std::move(*l);
        log::Infoln("[TUN] Tun adapter listening at: {}", m.tunListener->Address());
      } else {
        result = Fail(l.error());
      }
    }
  }
  if (!result) {
    log::Errorln("Start TUN listening error: {}", result.error().Text());
    wanted.Enable = false;
  }
  m.lastTunConf = wanted;
  return result;
}

void PatchTunnel(const std::vector<config::Tunnel>& tunnels, TunnelPtr tunnel) {
  auto& m = manager();
  std::lock_guard lock(m.tunnelMu);
  bool allowLan = AllowLan();
  using Entry = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<Entry> wanted;
  for (const auto& t : tunnels) {
    for (const auto& network : t.Network) {
      wanted.emplace_back(network, inbound::LanGuard(t.Address, allowLan), t.Target, t.Proxy);
    }
  }
  auto entryOf = [](const ForwarderEntry& f) {
    return Entry{f.network, f.address, f.target, f.proxy};
  };
  // Running forwarders no longer wanted close first, so a changed entry can take the port.
  std::erase_if(m.forwarders, [&](ForwarderEntry& f) {
    if (std::find(wanted.begin(), wanted.end(), entryOf(f)) != wanted.end()) return false;
    if (f.tcp) (void)f.tcp->Close();
    if (f.udp) (void)f.udp->Close();
    return true;
  });
  std::vector<Entry> running;
  for (const auto& f : m.forwarders) running.push_back(entryOf(f));
  for (const auto& entry : wanted) {
    if (std::find(running.begin(), running.end(), entry) != running.end()) continue;
    const auto& [network, address, target, proxy] = entry;
    ForwarderEntry f{network, address, target, proxy, nullptr, nullptr};
    std::string actual;
    if (network == "tcp") {
      auto l = tunnel::Listener::New(address, target, proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", target, l.error().Text());
        continue;
      }
      f.tcp = std::move(*l);
      actual = f.tcp->Address();
    } else {
      auto l = tunnel::PacketConn::NewUDP(address, target, proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", target, l.error().Text());
        continue;
      }
      f.udp = std::move(*l);
      actual = f.udp->Address();
    }
    log::Infoln("Tunnel({}/{}) proxy {} listening at: {}", network == "tcp" ? "tcp" : "udp", target,
                proxy, actual);
    m.forwarders.push_back(std::move(f));
  }
}

void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners,
                           TunnelPtr tunnel, bool dropOld) {
  auto& m = manager();
  std::lock_guard lock(m.inboundMu);
  std::vector<std::pair<std::string, InboundListenerPtr>> toStart;
  for (const auto& [name, next] : listeners) {
    if (!next) continue;
    auto it = m.inbounds.find(name);
    if (it != m.inbounds.end()) {
      const auto& running = it->second;
      if (running->Config()->Equal(*next->Config()) &&
          running->RawAddress() == next->RawAddress()) {
        continue;
      }
      (void)running->Close();
      m.inbounds.erase(it);
    }
    toStart.emplace_back(name, next);
  }
  if (dropOld) {
    for (auto it = m.inbounds.begin(); it != m.inbounds.end();) {
      if (listeners.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      it = m.inbounds.erase(it);
    }
  }
  // Changed and dropped listeners are closed before any new one starts, so a listener renamed
  // on the same port comes up in the same patch.
  for (auto& [name, next] : toStart) {
    if (auto st = next->Listen(tunnel); !st) {
      log::Errorln("Listener {} listen err: {}", name, st.error().Text());
      (void)next->Close();
      continue;
    }
    m.inbounds[name] = next;
  }
}

std::string MarshalPorts(const Ports& ports) {
  nlohmann::ordered_json j;
  j["port"] = ports.Port;
  j["socks-port"] = ports.SocksPort;
  j["redir-port"] = ports.RedirPort;
  j["tproxy-port"] = ports.TProxyPort;
  j["mixed-port"] = ports.MixedPort;
  j["ss-config"] = ports.ShadowSocksConfig;
  j["vmess-config"] = ports.VmessConfig;
  return j.dump();
}

Ports GetPorts() {
  auto& m = manager();
  Ports ports;
  {
    std::lock_guard lock(m.httpMu);
    if (m.httpListener) ports.Port = PortOf(m.httpListener->Address());
  }
  {
    std::lock_guard lock(m.socksMu);
    if (m.socksListener) ports.SocksPort = PortOf(m.socksListener->Address());
  }
  {
    std::lock_guard lock(m.redirMu);
    if (m.redirListener) ports.RedirPort = PortOf(m.redirListener->Address());
  }
  {
    std::lock_guard lock(m.tproxyMu);
    if (m.tproxyListener) ports.TProxyPort = PortOf(m.tproxyListener->Address());
  }
  {
    std::lock_guard lock(m.mixedMu);
    if (m.mixedListener) ports.MixedPort = PortOf(m.mixedListener->Address());
  }
  {
    std::lock_guard lock(m.shadowSocksMu);
    if (m.shadowSocksListener) ports.ShadowSocksConfig = m.shadowSocksListener->Config();
  }
  {
    std::lock_guard lock(m.vmessMu);
    if (m.vmessListener) ports.VmessConfig = m.vmessListener->Config();
  }
  return ports;
}

config::Tun GetTunConf() {
  auto& m = manager();
  std::lock_guard lock(m.tunMu);
  return m.tunListener ? m.tunListener->Config() : m.lastTunConf;
}

std::string TunAddress() {
  auto& m = manager();
  std::lock_guard lock(m.tunMu);
  return m.tunListener ? m.tunListener->Address() : std::string();
}

int TunDeviceIndex() {
  auto& m = manager();
  std::lock_guard lock(m.tunMu);
  return m.tunListener ? m.tunListener->DeviceIndex() : 0;
}

config::TuicServer GetTuicConf() {
  auto& m = manager();
  std::lock_guard lock(m.tuicMu);
  if (!m.tuicListener) return {};
  return m.lastTuicConf;
}

void StopListener() {
  auto& m = manager();
  {
    std::lock_guard lock(m.socksMu);
    CloseSlot(m.socksListener);
    CloseSlot(m.socksUDPListener);
  }
  {
    std::lock_guard lock(m.httpMu);
    CloseSlot(m.httpListener);
  }
  {
    std::lock_guard lock(m.redirMu);
    CloseSlot(m.redirListener);
    CloseSlot(m.redirUDPListener);
  }
  {
    std::lock_guard lock(m.tproxyMu);
    CloseSlot(m.tproxyListener);
    CloseSlot(m.tproxyUDPListener);
  }
  {
    std::lock_guard lock(m.mixedMu);
    CloseSlot(m.mixedListener);
    CloseSlot(m.mixedUDPListener);
  }
  {
    std::lock_guard lock(m.shadowSocksMu);
    if (m.shadowSocksListener) (void)m.shadowSocksListener->Close();
    m.shadowSocksListener.reset();
  }
  {
    std::lock_guard lock(m.vmessMu);
    if (m.vmessListener) (void)m.vmessListener->Close();
    m.vmessListener.reset();
  }
  {
    std::lock_guard lock(m.tuicMu);
    if (m.tuicListener) (void)m.tuicListener->Close();
    m.tuicListener.reset();
  }
  Cleanup();
}

void Cleanup() {
  auto& m = manager();
  std::lock_guard lock(m.tunMu);
  if (m.tunListener) (void)m.tunListener->Close();
  m.tunListener.reset();
}

}  // namespace tessik::listener
