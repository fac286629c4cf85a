#pragma once

// The user's overrides of engine settings, kept under "patchKorvexConfig" of the settings
// document. Keys are the engine's own, so parts are written straight into its configuration.

#include "model/record.h"

namespace tessik::app {

struct Tun {
  bool enable = false;
  std::string device = "tessik";
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  std::vector<std::string> dnsHijack = {"any:53"};
  std::vector<std::string> routeAddress;

  // The TUN settings sent to a running core: auto-route on, no route addresses. The route
  // mode does not change the result.
  Tun getRealTun(RouteMode routeMode) const;

  static constexpr std::string_view kRecordName = "Tun";
  static constexpr auto fields() {
    return std::tuple{field("enable", &Tun::enable),
                      field("device", &Tun::device),
                      field("autoRoute", &Tun::autoRoute).withKey("auto-route"),
                      field("stack", &Tun::stack),
                      field("dnsHijack", &Tun::dnsHijack).withKey("dns-hijack"),
                      field("routeAddress", &Tun::routeAddress).withKey("route-address")};
  }
};

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite = {"gfw"};
  std::vector<std::string> ipcidr = {"240.0.0.0/4"};
  std::vector<std::string> domain = defaultDomains();

  static std::vector<std::string> defaultDomains();
  static constexpr std::string_view kRecordName = "FallbackFilter";
  static constexpr auto fields() {
    return std::tuple{field("geoip", &FallbackFilter::geoip),
                      field("geoipCode", &FallbackFilter::geoipCode).withKey("geoip-code"),
                      field("geosite", &FallbackFilter::geosite),
                      field("ipcidr", &FallbackFilter::ipcidr),
                      field("domain", &FallbackFilter::domain)};
  }
};

struct Dns {
  bool enable = true;
  // Kept as the document gives it: every interface, so the TUN device can hijack DNS to it.
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = true;
  std::vector<std::string> defaultNameserver = {"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter = defaultFakeIpFilter();
  OrderedMap<std::string, std::string> nameserverPolicy = defaultNameserverPolicy();
  std::vector<std::string> nameserver = defaultNameserver_();
  std::vector<std::string> fallback = {"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver = defaultProxyServerNameserver();
  FallbackFilter fallbackFilter;

  static std::vector<std::string> defaultFakeIpFilter();
  static OrderedMap<std::string, std::string> defaultNameserverPolicy();
  static std::vector<std::string> defaultNameserver_();
  static std::vector<std::string> defaultProxyServerNameserver();

  static constexpr std::string_view kRecordName = "Dns";
  static constexpr auto fields() {
    return std::tuple{
        field("enable", &Dns::enable),
        field("listen", &Dns::listen),
        field("preferH3", &Dns::preferH3).withKey("prefer-h3"),
        field("useHosts", &Dns::useHosts).withKey("use-hosts"),
        field("useSystemHosts", &Dns::useSystemHosts).withKey("use-system-hosts"),
        field("respectRules", &Dns::respectRules).withKey("respect-rules"),
        field("ipv6", &Dns::ipv6),
        field("defaultNameserver", &Dns::defaultNameserver).withKey("default-nameserver"),
        field("enhancedMode", &Dns::enhancedMode).withKey("enhanced-mode"),
        field("fakeIpRange", &Dns::fakeIpRange).withKey("fake-ip-range"),
        field("fakeIpFilter", &Dns::fakeIpFilter).withKey("fake-ip-filter"),
        field("nameserverPolicy", &Dns::nameserverPolicy).withKey("nameserver-policy"),
        field("nameserver", &Dns::nameserver),
        field("fallback", &Dns::fallback),
        field("proxyServerNameserver", &Dns::proxyServerNameserver)
            .withKey("proxy-server-nameserver"),
        field("fallbackFilter", &Dns::fallbackFilter).withKey("fallback-filter")};
  }
};

struct GeoXUrl {
  std::string mmdb = defaultUrl(0);
  std::string asn = defaultUrl(1);
  std::string geoip = defaultUrl(2);
  std::string geosite = defaultUrl(3);

  static std::string defaultUrl(int which);
  static constexpr std::string_view kRecordName = "GeoXUrl";
  static constexpr auto fields() {
    return std::tuple{field("mmdb", &GeoXUrl::mmdb), field("asn", &GeoXUrl::asn),
                      field("geoip", &GeoXUrl::geoip), field("geosite", &GeoXUrl::geosite)};
  }
};

// A proxy group of the override, in the engine configuration's form. Only carried: the app
// never fills "proxy-groups" itself.
struct ProxyGroup {
  std::string name;
  GroupType type = GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<Int> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<Int> timeout;
  std::optional<Int> maxFailedTimes;
  std::optional<std::string> filter;
  // Stored under "expected-filter", the key older documents used.
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  Json expectedStatus;
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  static constexpr std::string_view kRecordName = "ProxyGroup";
  static constexpr auto fields() {
    return std::tuple{
        field("name", &ProxyGroup::name).require(),
        field("type", &ProxyGroup::type).require().with(GroupTypeConfigCodec{}),
        field("proxies", &ProxyGroup::proxies),
        field("use", &ProxyGroup::use),
        field("interval", &ProxyGroup::interval),
        field("lazy", &ProxyGroup::lazy),
        field("url", &ProxyGroup::url),
        field("timeout", &ProxyGroup::timeout),
        field("maxFailedTimes", &ProxyGroup::maxFailedTimes).withKey("max-failed-times"),
        field("filter", &ProxyGroup::filter),
        field("excludeFilter", &ProxyGroup::excludeFilter).withKey("expected-filter"),
        field("excludeType", &ProxyGroup::excludeType).withKey("exclude-type"),
        field("expectedStatus", &ProxyGroup::expectedStatus).withKey("expected-status"),
        field("hidden", &ProxyGroup::hidden),
        field("icon", &ProxyGroup::icon)};
  }
};

Tun defaultTun();
Dns defaultDns();
GeoXUrl defaultGeoXUrl();

struct KorvexConfig {
  Int mixedPort = 7892;
  Int socksPort = 0;
  Int port = 0;
  Int redirPort = 0;
  Int tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Int keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  OrderedMap<std::string, std::string> hosts;

  static constexpr std::string_view kRecordName = "KorvexConfig";
  static constexpr auto fields() {
    return std::tuple{
        field("mixedPort", &KorvexConfig::mixedPort).withKey("mixed-port"),
        field("socksPort", &KorvexConfig::socksPort).withKey("socks-port"),
        field("port", &KorvexConfig::port),
        field("redirPort", &KorvexConfig::redirPort).withKey("redir-port"),
        field("tproxyPort", &KorvexConfig::tproxyPort).withKey("tproxy-port"),
        field("mode", &KorvexConfig::mode),
        field("allowLan", &KorvexConfig::allowLan).withKey("allow-lan"),
        field("logLevel", &KorvexConfig::logLevel).withKey("log-level"),
        field("ipv6", &KorvexConfig::ipv6),
        field("findProcessMode", &KorvexConfig::findProcessMode)
            .withKey("find-process-mode")
            .with(EnumOrFallback<FindProcessMode, FindProcessMode::always>{}),
        field("keepAliveInterval", &KorvexConfig::keepAliveInterval).withKey("keep-alive-interval"),
        field("unifiedDelay", &KorvexConfig::unifiedDelay).withKey("unified-delay"),
        field("tcpConcurrent", &KorvexConfig::tcpConcurrent).withKey("tcp-concurrent"),
        field("tun", &KorvexConfig::tun).with(LenientRecord<Tun>{&defaultTun}),
        field("dns", &KorvexConfig::dns).with(LenientRecord<Dns>{&defaultDns}),
        field("geoXUrl", &KorvexConfig::geoXUrl)
            .withKey("geox-url")
            .with(LenientRecord<GeoXUrl>{&defaultGeoXUrl}),
        field("geodataLoader", &KorvexConfig::geodataLoader).withKey("geodata-loader"),
        field("proxyGroups", &KorvexConfig::proxyGroups).withKey("proxy-groups"),
        field("rule", &KorvexConfig::rule),
        field("globalUa", &KorvexConfig::globalUa).withKey("global-ua"),
        field("externalController", &KorvexConfig::externalController)
            .withKey("external-controller"),
        field("hosts", &KorvexConfig::hosts)};
  }
};

}  // namespace tessik::app
