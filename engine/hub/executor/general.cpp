#include "hub/executor/general.h"

#include <chrono>
#include <mutex>

#include "adapter/adapter.h"
#include "adapter/inbound/listen.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "component/tls/fingerprint.h"
#include "component/updater/geo.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::executor {

namespace {

// The default TLS fingerprint, as installed: its package takes it but has no getter, and a
// parse's restore and GetGeneral read it back.
struct StoredSettings {
  std::string globalFingerprint;
};

// Guards the stored settings; taken by updateGeneral and GetGeneral, never across a call out.
std::mutex storedMutex;
StoredSettings stored;

std::chrono::seconds WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

void updateGeneral(const config::General& general, bool logging) {
  tunnel::SetMode(general.Mode);
  tunnel::SetFindProcessMode(general.FindProcessMode);

  resolver::SetIPv6Disabled(!general.IPv6);

  dialer::SetConcurrentDial(general.TCPConcurrent);
  if (logging && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  inbound::SetTfo(general.Inbound.InboundTfo);
  inbound::SetMPTCP(general.Inbound.InboundMPTCP);

  keepalive::SetTCPKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  keepalive::SetTCPKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(general.DisableKeepAlive);

  adapter::SetUnifiedDelay(general.UnifiedDelay);

  dialer::SetGlobalInterfaceName(general.Interface);
  dialer::SetGlobalRoutingMark(static_cast<int32_t>(general.RoutingMark));
  if (logging && general.RoutingMark > 0) {
    log::Infoln("Use routing mark: {:#x}", general.RoutingMark);
  }

  iface::ResetCache();

  geodata::SetGeodataMode(general.GeodataMode);
  geodata::SetLoader(general.GeodataLoader);
  geodata::SetSiteMatcher(general.GeositeMatcher);
  geodata::SetGeoXUrl({.geoIP = general.GeoXUrl.GeoIp,
                       .geoSite = general.GeoXUrl.GeoSite,
                       .mmdb = general.GeoXUrl.Mmdb,
                       .asn = general.GeoXUrl.ASN});
  // GEOIP, GEOSITE and IP-ASN rules built from here on read the files these settings name.
  geodata::Install();

  http::SetUA(general.GlobalUA);
  resource::SetETag(general.ETagSupport);

  if (!general.GlobalClientFingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  tls::SetGlobalFingerprint(general.GlobalClientFingerprint);
  std::lock_guard lock(storedMutex);
  stored.globalFingerprint = general.GlobalClientFingerprint;
}

config::General GetGeneral() {
  config::General general;
  const listener::Ports ports = listener::GetPorts();
  general.Inbound.Port = ports.Port;
  general.Inbound.SocksPort = ports.SocksPort;
  general.Inbound.RedirPort = ports.RedirPort;
  general.Inbound.TProxyPort = ports.TProxyPort;
  general.Inbound.MixedPort = ports.MixedPort;
  general.Inbound.ShadowSocksConfig = ports.ShadowSocksConfig;
  general.Inbound.VmessConfig = ports.VmessConfig;
  general.Inbound.AllowLan = listener::AllowLan();
  general.Inbound.BindAddress = listener::BindAddress();
  general.Mode = tunnel::CurrentMode();
  general.LogLevel = log::Level();
  general.IPv6 = !resolver::IPv6Disabled();
  general.Interface = dialer::GlobalInterfaceName();
  general.RoutingMark = dialer::ConfiguredRoutingMark();
  general.GeodataMode = geodata::GeodataMode();
  general.GeoAutoUpdate = updater::GeoAutoUpdate();
  general.GeoUpdateInterval = updater::GeoUpdateInterval();
  general.GeodataLoader = geodata::LoaderName();
  general.GeositeMatcher = geodata::SiteMatcher();
  const geodata::GeoXUrl urls = geodata::CurrentGeoXUrl();
  general.GeoXUrl = {urls.geoIP, urls.mmdb, urls.asn, urls.geoSite};
  general.ETagSupport = resource::ETag();
  general.TCPConcurrent = dialer::ConcurrentDial();
  general.FindProcessMode = tunnel::FindProcessMode();
  general.Sniffing = tunnel::IsSniffing();
  general.GlobalUA = http::UA();
  general.KeepAliveIdle = WholeSeconds(keepalive::TCPKeepAliveIdle()).count();
  general.KeepAliveInterval = WholeSeconds(keepalive::TCPKeepAliveInterval()).count();
  general.DisableKeepAlive = keepalive::DisableKeepAlive();

  general.Inbound.InboundTfo = inbound::Tfo();
  general.Inbound.InboundMPTCP = inbound::MPTCP();
  general.UnifiedDelay = adapter::UnifiedDelay();
  general.Tun = listener::GetTunConf();
  std::lock_guard lock(storedMutex);
  general.GlobalClientFingerprint = stored.globalFingerprint;
  return general;
}

std::string GlobalClientFingerprint() {
  std::lock_guard lock(storedMutex);
  return stored.globalFingerprint;
}

std::function<void()> temporaryUpdateGeneral(const config::General& general) {
  config::General previous = GetGeneral();
  updateGeneral(general, false);
  return [previous = std::move(previous)] { updateGeneral(previous, false); };
}

}  // namespace tessik::executor
