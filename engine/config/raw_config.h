#pragma once
// The engine configuration document, config.yaml, as read: `RawConfig` mirrors its keys one to
// one, with the built-in default of every key. `UnmarshalRawConfig` reads a document over the
// defaults (a key present replaces its default as a whole; an absent or null key keeps it; keys
// the engine does not know are ignored), and `RawConfigJSON` writes the record the way the
// app's "getConfig" reads it: fields in declared order, map keys in byte order except the two
// ordered DNS policy maps, value-less lists and maps as null, empty ones as [] and {}.
//
// Plain values; a record may be copied between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/orderedmap/ordered_map.h"
#include "common/structure/structure.h"
#include "common/utils/value.h"
#include "component/process/process.h"
#include "config/general.h"
#include "constant/dns.h"
#include "constant/tun.h"
#include "listener/config/config.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::config {

template <typename T>
using List = std::vector<T>;
// A list or map that may be absent altogether (written as null), as opposed to empty.
template <typename T>
using Optional = std::optional<T>;
using PolicyMap = orderedmap::OrderedMap<std::string, utils::Value>;

struct RawCors {
  List<std::string> AllowOrigins = {"*"};
  bool AllowPrivateNetwork = true;

  static constexpr auto Fields() {
    using S = RawCors;
    using structure::Field;
    return structure::Fields(Field<&S::AllowOrigins>("allow-origins"),
                             Field<&S::AllowPrivateNetwork>("allow-private-network"));
  }
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  List<std::string> IPCIDR;
  Optional<List<std::string>> Domain;
  List<std::string> GeoSite;

  static constexpr auto Fields() {
    using S = RawFallbackFilter;
    using structure::Field;
    return structure::Fields(Field<&S::GeoIP>("geoip"), Field<&S::GeoIPCode>("geoip-code"),
                             Field<&S::IPCIDR>("ipcidr"), Field<&S::Domain>("domain"),
                             Field<&S::GeoSite>("geosite"));
  }
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  List<std::string> NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  Optional<List<std::string>> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  // The operating system's network connectivity probe must see real answers.
  List<std::string> FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com",
                                    "www.msftconnecttest.com"};
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int64_t FakeIPTTL = 1;
  List<std::string> DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  Optional<PolicyMap> NameServerPolicy;
  Optional<List<std::string>> ProxyServerNameserver;
  Optional<PolicyMap> ProxyServerNameserverPolicy;
  Optional<List<std::string>> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;

  static constexpr auto Fields() {
    using S = RawDNS;
    using structure::Field;
    return structure::Fields(
        Field<&S::Enable>("enable"), Field<&S::PreferH3>("prefer-h3"), Field<&S::IPv6>("ipv6"),
        Field<&S::IPv6Timeout>("ipv6-timeout"), Field<&S::UseHosts>("use-hosts"),
        Field<&S::UseSystemHosts>("use-system-hosts"), Field<&S::RespectRules>("respect-rules"),
        Field<&S::NameServer>("nameserver"), Field<&S::Fallback>("fallback"),
        Field<&S::FallbackFilter>("fallback-filter"), Field<&S::Listen>("listen"),
        Field<&S::EnhancedMode>("enhanced-mode"), Field<&S::FakeIPRange>("fake-ip-range"),
        Field<&S::FakeIPRange6>("fake-ip-range6"), Field<&S::FakeIPFilter>("fake-ip-filter"),
        Field<&S::FakeIPFilterMode>("fake-ip-filter-mode"), Field<&S::FakeIPTTL>("fake-ip-ttl"),
        Field<&S::DefaultNameserver>("default-nameserver"),
        Field<&S::CacheAlgorithm>("cache-algorithm"), Field<&S::CacheMaxSize>("cache-max-size"),
        Field<&S::NameServerPolicy>("nameserver-policy"),
        Field<&S::ProxyServerNameserver>("proxy-server-nameserver"),
        Field<&S::ProxyServerNameserverPolicy>("proxy-server-nameserver-policy"),
        Field<&S::DirectNameServer>("direct-nameserver"),
        Field<&S::DirectNameServerFollowPolicy>("direct-nameserver-follow-policy"));
  }
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "time.apple.com";
  int64_t Port = 123;
  int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;

  static constexpr auto Fields() {
    using S = RawNTP;
    using structure::Field;
    return structure::Fields(Field<&S::Enable>("enable"), Field<&S::Server>("server"),
                             Field<&S::Port>("port"), Field<&S::Interval>("interval"),
                             Field<&S::DialerProxy>("dialer-proxy"),
                             Field<&S::WriteToSystem>("write-to-system"));
  }
};

// The TUN section: the listener package owns its keys (its TUN record extends them).
using RawTun = listener::config::TunSection;

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  Optional<List<std::string>> Token;
  Optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  List<std::string> ALPN = {"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;

  static constexpr auto Fields() {
    using S = RawTuicServer;
    using structure::Field;
    return structure::Fields(
        Field<&S::Enable>("enable"), Field<&S::Listen>("listen"), Field<&S::Token>("token"),
        Field<&S::Users>("users,omitempty"), Field<&S::Certificate>("certificate"),
        Field<&S::PrivateKey>("private-key"),
        Field<&S::CongestionController>("congestion-controller,omitempty"),
        Field<&S::MaxIdleTime>("max-idle-time,omitempty"),
        Field<&S::AuthenticationTimeout>("authentication-timeout,omitempty"),
        Field<&S::ALPN>("alpn,omitempty"),
        Field<&S::MaxUdpRelayPacketSize>("max-udp-relay-packet-size,omitempty"),
        Field<&S::CWND>("cwnd,omitempty"));
  }
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  List<std::string> Bypass;
  bool DnsRedirect = true;

  static constexpr auto Fields() {
    using S = RawIPTables;
    using structure::Field;
    return structure::Fields(Field<&S::Enable>("enable"),
                             Field<&S::InboundInterface>("inbound-interface"),
                             Field<&S::Bypass>("bypass"), Field<&S::DnsRedirect>("dns-redirect"));
  }
};

// No JSON names of its own: the JSON keys are the field names.
struct RawExperimental {
  Optional<List<std::string>> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;

  static constexpr auto Fields() {
    using S = RawExperimental;
    using structure::Field;
    return structure::Fields(
        Field<&S::Fingerprints>("fingerprints").In("json", "Fingerprints"),
        Field<&S::QUICGoDisableGSO>("quic-go-disable-gso").In("json", "QUICGoDisableGSO"),
        Field<&S::QUICGoDisableECN>("quic-go-disable-ecn").In("json", "QUICGoDisableECN"),
        Field<&S::IP4PEnable>("dialer-ip4p-convert").In("json", "IP4PEnable"));
  }
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;

  static constexpr auto Fields() {
    using S = RawProfile;
    using structure::Field;
    return structure::Fields(Field<&S::StoreSelected>("store-selected"),
                             Field<&S::StoreFakeIP>("store-fake-ip"));
  }
};

struct RawGeoXUrl {
  std::string GeoIp = "https://github.com/velmora/rules-data/releases/latest/download/geoip.dat";
  std::string Mmdb = "https://github.com/velmora/rules-data/releases/latest/download/geoip.ovreldb";
  std::string ASN =
      "https://github.com/velmora/rules-data/releases/latest/download/GeoLite2-ASN.mmdb";
  std::string GeoSite =
      "https://github.com/velmora/rules-data/releases/latest/download/geosite.dat";

  static constexpr auto Fields() {
    using S = RawGeoXUrl;
    using structure::Field;
    return structure::Fields(Field<&S::GeoIp>("geoip"), Field<&S::Mmdb>("mmdb"),
                             Field<&S::ASN>("asn"), Field<&S::GeoSite>("geosite"));
  }
};

struct RawSniffingConfig {
  List<std::string> Ports;
  // Absent: the section's own override-destination applies.
  std::optional<bool> OverrideDest;

  static constexpr auto Fields() {
    using S = RawSniffingConfig;
    using structure::Field;
    return structure::Fields(Field<&S::Ports>("ports"),
                             Field<&S::OverrideDest>("override-destination"));
  }
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  Optional<List<std::string>> Sniffing;
  List<std::string> ForceDomain;
  Optional<List<std::string>> SkipSrcAddress;
  Optional<List<std::string>> SkipDstAddress;
  List<std::string> SkipDomain;
  List<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;

  static constexpr auto Fields() {
    using S = RawSniffer;
    using structure::Field;
    return structure::Fields(
        Field<&S::Enable>("enable"), Field<&S::OverrideDest>("override-destination"),
        Field<&S::Sniffing>("sniffing"), Field<&S::ForceDomain>("force-domain"),
        Field<&S::SkipSrcAddress>("skip-src-address"),
        Field<&S::SkipDstAddress>("skip-dst-address"), Field<&S::SkipDomain>("skip-domain"),
        Field<&S::Ports>("port-whitelist"), Field<&S::ForceDnsMapping>("force-dns-mapping"),
        Field<&S::ParsePureIp>("parse-pure-ip"), Field<&S::Sniff>("sniff"));
  }
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  Optional<List<std::string>> CustomTrustCert;

  static constexpr auto Fields() {
    using S = RawTLS;
    using structure::Field;
    return structure::Fields(
        Field<&S::Certificate>("certificate"), Field<&S::PrivateKey>("private-key"),
        Field<&S::ClientAuthType>("client-auth-type"),
        Field<&S::ClientAuthCert>("client-auth-cert"), Field<&S::EchKey>("ech-key"),
        Field<&S::CustomTrustCert>("custom-certifactes"));
  }
};

struct RawKorvexForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;

  static constexpr auto Fields() {
    using S = RawKorvexForAndroid;
    using structure::Field;
    return structure::Fields(Field<&S::AppendSystemDNS>("append-system-dns"),
                             Field<&S::UiSubtitlePattern>("ui-subtitle-pattern"));
  }
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  List<std::string> Authentication;
  Optional<List<net::Prefix>> SkipAuthPrefixes;
  List<net::Prefix> LanAllowedIPs = {net::Prefix::Parse("0.0.0.0/0").value(),
                                     net::Prefix::Parse("::/0").value()};
  Optional<List<net::Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::INFO;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL =
      "https://github.com/velmora/dashboard/archive/refs/heads/gh-pages.zip";
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  // Entries as written (a "network,address,target[,proxy]" text or a mapping); the tunnel
  // parse reads them into forwarder records.
  Optional<List<utils::Value>> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // Option maps stay generic values (mappings, checked as such): the proxy, group, provider
  // and listener parsers decode them with their own tags.
  Optional<std::map<std::string, utils::Value>> ProxyProvider;
  Optional<std::map<std::string, utils::Value>> RuleProvider;
  List<utils::Value> Proxy;
  List<utils::Value> ProxyGroup;
  List<std::string> Rule;
  Optional<std::map<std::string, List<std::string>>> SubRules;
  Optional<List<utils::Value>> Listeners;
  std::map<std::string, utils::Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawKorvexForAndroid KorvexForAndroid;

  static constexpr auto Fields() {
    using S = RawConfig;
    using structure::Field;
    return structure::Fields(
        Field<&S::Port>("port"), Field<&S::SocksPort>("socks-port"),
        Field<&S::RedirPort>("redir-port"), Field<&S::TProxyPort>("tproxy-port"),
        Field<&S::MixedPort>("mixed-port"), Field<&S::ShadowSocksConfig>("ss-config"),
        Field<&S::VmessConfig>("vmess-config"), Field<&S::InboundTfo>("inbound-tfo"),
        Field<&S::InboundMPTCP>("inbound-mptcp"), Field<&S::Authentication>("authentication"),
        Field<&S::SkipAuthPrefixes>("skip-auth-prefixes"),
        Field<&S::LanAllowedIPs>("lan-allowed-ips"),
        Field<&S::LanDisAllowedIPs>("lan-disallowed-ips"), Field<&S::AllowLan>("allow-lan"),
        Field<&S::BindAddress>("bind-address"), Field<&S::Mode>("mode"),
        Field<&S::UnifiedDelay>("unified-delay"), Field<&S::LogLevel>("log-level"),
        Field<&S::IPv6>("ipv6"), Field<&S::ExternalController>("external-controller"),
        Field<&S::ExternalControllerPipe>("external-controller-pipe"),
        Field<&S::ExternalControllerUnix>("external-controller-unix"),
        Field<&S::ExternalControllerTLS>("external-controller-tls"),
        Field<&S::ExternalControllerCors>("external-controller-cors"),
        Field<&S::ExternalUI>("external-ui"), Field<&S::ExternalUIURL>("external-ui-url"),
        Field<&S::ExternalUIName>("external-ui-name"),
        Field<&S::ExternalDohServer>("external-doh-server"), Field<&S::Secret>("secret"),
        Field<&S::Interface>("interface-name"), Field<&S::RoutingMark>("routing-mark"),
        Field<&S::Tunnels>("tunnels"), Field<&S::GeoAutoUpdate>("geo-auto-update"),
        Field<&S::GeoUpdateInterval>("geo-update-interval"), Field<&S::GeodataMode>("geodata-mode"),
        Field<&S::GeodataLoader>("geodata-loader"), Field<&S::GeositeMatcher>("geosite-matcher"),
        Field<&S::TCPConcurrent>("tcp-concurrent"), Field<&S::FindProcessMode>("find-process-mode"),
        Field<&S::GlobalClientFingerprint>("global-client-fingerprint"),
        Field<&S::GlobalUA>("global-ua"), Field<&S::ETagSupport>("etag-support"),
        Field<&S::KeepAliveIdle>("keep-alive-idle"),
        Field<&S::KeepAliveInterval>("keep-alive-interval"),
        Field<&S::DisableKeepAlive>("disable-keep-alive"),
        Field<&S::ProxyProvider>("proxy-providers"), Field<&S::RuleProvider>("rule-providers"),
        Field<&S::Proxy>("proxies"), Field<&S::ProxyGroup>("proxy-groups"),
        Field<&S::Rule>("rules").In("json", "rule"), Field<&S::SubRules>("sub-rules"),
        Field<&S::Listeners>("listeners"), Field<&S::Hosts>("hosts"), Field<&S::DNS>("dns"),
        Field<&S::NTP>("ntp"), Field<&S::Tun>("tun"), Field<&S::TuicServer>("tuic-server"),
        Field<&S::IPTables>("iptables"), Field<&S::Experimental>("experimental"),
        Field<&S::Profile>("profile"), Field<&S::GeoXUrl>("geox-url"),
        Field<&S::Sniffer>("sniffer"), Field<&S::TLS>("tls"),
        Field<&S::KorvexForAndroid>("korvex-for-android"));
  }
};

// A new record holding every default. The geodata mode is the one in force and the user agent
// carries the engine version; everything else is fixed.
RawConfig DefaultRawConfig();

// The selector over the proxies of a share-link subscription.
inline constexpr std::string_view kShareLinkGroup = "PROXY";

// The document read over the defaults. Fails with the YAML reader's errors (syntax, values of
// the wrong kind, the enumerations' own errors, the caps on aliases and nesting). A text that
// is no mapping but a list of share links reads as their proxies under one selector,
// kShareLinkGroup, that every connection goes through.
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

// The JSON text of the record, as "getConfig" answers it.
std::string RawConfigJSON(const RawConfig& raw);

}  // namespace tessik::config
