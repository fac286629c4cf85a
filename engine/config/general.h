#pragma once
// `General`: the engine's general settings (routing mode, process look-up, IPv6, dialing,
// keep-alive, geo data, user agent, fingerprint) with the inbound settings in front. The parse
// fills it from the document; the executor installs it into the packages that hold the live
// values and reads them back (hub/executor/general.h). Its JSON form is what the controller
// reports: the keys are the configuration keys.
//
// A plain value; a record may be copied between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net/prefix.h"
#include "common/structure/structure.h"
#include "component/process/process.h"
#include "listener/config/config.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::structure {

// Enumerations whose parsers have their own shape.
template <>
struct TextReader<tunnel::TunnelMode> {
  static Status Read(std::string_view text, tunnel::TunnelMode& out);
};
template <>
struct TextReader<process::FindProcessMode> {
  static Status Read(std::string_view text, process::FindProcessMode& out);
};

}  // namespace tessik::structure

namespace tessik::config {

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  // The user names of the inbound authenticator (the parse leaves it empty).
  std::vector<std::string> Authentication;
  std::optional<std::vector<net::Prefix>> SkipAuthPrefixes;
  std::vector<net::Prefix> LanAllowedIPs;
  std::optional<std::vector<net::Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;

  static constexpr auto Fields() {
    using S = Inbound;
    using structure::Field;
    return structure::Fields(
        Field<&S::Port>("port"), Field<&S::SocksPort>("socks-port"),
        Field<&S::RedirPort>("redir-port"), Field<&S::TProxyPort>("tproxy-port"),
        Field<&S::MixedPort>("mixed-port"), Field<&S::ShadowSocksConfig>("ss-config"),
        Field<&S::VmessConfig>("vmess-config"), Field<&S::Authentication>("authentication"),
        Field<&S::SkipAuthPrefixes>("skip-auth-prefixes"),
        Field<&S::LanAllowedIPs>("lan-allowed-ips"),
        Field<&S::LanDisAllowedIPs>("lan-disallowed-ips"), Field<&S::AllowLan>("allow-lan"),
        Field<&S::BindAddress>("bind-address"), Field<&S::InboundTfo>("inbound-tfo"),
        Field<&S::InboundMPTCP>("inbound-mptcp"));
  }
};

// The download sources of the geo data files.
struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;

  static constexpr auto Fields() {
    using S = GeoXUrl;
    using structure::Field;
    return structure::Fields(Field<&S::GeoIp>("geo-ip"), Field<&S::Mmdb>("mmdb"),
                             Field<&S::ASN>("asn"), Field<&S::GeoSite>("geo-site"));
  }
};

struct General {
  config::Inbound Inbound;
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::INFO;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // The TUN device and TUIC server settings the listeners are re-created from; the report
  // gives the running TUN's settings ("enable" false after a failed start).
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;

  static constexpr auto Fields() {
    using S = General;
    using structure::Field;
    return structure::Fields(
        structure::Embed<&S::Inbound>(), Field<&S::Mode>("mode"),
        Field<&S::UnifiedDelay>("unified-delay"), Field<&S::LogLevel>("log-level"),
        Field<&S::IPv6>("ipv6"), Field<&S::Interface>("interface-name"),
        Field<&S::RoutingMark>("routing-mark"), Field<&S::GeoXUrl>("geox-url"),
        Field<&S::GeoAutoUpdate>("geo-auto-update"),
        Field<&S::GeoUpdateInterval>("geo-update-interval"), Field<&S::GeodataMode>("geodata-mode"),
        Field<&S::GeodataLoader>("geodata-loader"), Field<&S::GeositeMatcher>("geosite-matcher"),
        Field<&S::TCPConcurrent>("tcp-concurrent"), Field<&S::FindProcessMode>("find-process-mode"),
        Field<&S::Sniffing>("sniffing"),
        Field<&S::GlobalClientFingerprint>("global-client-fingerprint"),
        Field<&S::GlobalUA>("global-ua"), Field<&S::ETagSupport>("etag-support"),
        Field<&S::KeepAliveIdle>("keep-alive-idle"),
        Field<&S::KeepAliveInterval>("keep-alive-interval"),
        Field<&S::DisableKeepAlive>("disable-keep-alive"), Field<&S::Tun>("tun"));
  }
};

// The JSON text of the record, as the controller reports it.
std::string GeneralJSON(const General& general);

}  // namespace tessik::config
