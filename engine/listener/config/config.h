#pragma once
// Settings records of the inbound servers and forwarders: what the listener manager and the
// configured listeners hand the servers, and the entries of the `tunnels` section.
// Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/structure/structure.h"
#include "common/utils/value.h"
#include "constant/tun.h"
#include "listener/auth/auth.h"
#include "listener/sing/mux_option.h"

namespace tessik::listener::config {

// A rate limit on one direction of a relayed (unauthenticated) REALITY client.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  friend bool operator==(const RealityLimitFallback&, const RealityLimitFallback&) = default;

  static constexpr auto Fields() {
    using S = RealityLimitFallback;
    return structure::Fields(
        structure::Field<&S::AfterBytes>("after-bytes,omitempty"),
        structure::Field<&S::BytesPerSec>("bytes-per-sec,omitempty"),
        structure::Field<&S::BurstBytesPerSec>("burst-bytes-per-sec,omitempty"));
  }
};

// REALITY server settings; REALITY is on exactly when PrivateKey is not empty.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds; 0: no clock check
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  friend bool operator==(const RealityConfig&, const RealityConfig&) = default;

  static constexpr auto Fields() {
    using S = RealityConfig;
    return structure::Fields(
        structure::Field<&S::Dest>("dest"), structure::Field<&S::PrivateKey>("private-key"),
        structure::Field<&S::ShortID>("short-id"),
        structure::Field<&S::ServerNames>("server-names"),
        structure::Field<&S::MaxTimeDifference>("max-time-difference,omitempty"),
        structure::Field<&S::Proxy>("proxy,omitempty"),
        structure::Field<&S::LimitFallbackUpload>("limit-fallback-upload,omitempty"),
        structure::Field<&S::LimitFallbackDownload>("limit-fallback-download,omitempty"));
  }
};

// The TLS keys of a server entry.
struct TLSOptions {
  std::string Certificate;     // PEM text or a file path
  std::string PrivateKey;      // PEM text or a file path
  std::string ClientAuthType;  // "request", "require-any", "verify-if-given", "require-and-verify"
  std::string ClientAuthCert;  // PEM text or a file path
  std::string EchKey;          // PEM text or a file path
  RealityConfig Reality;
  std::vector<std::string> ALPN;  // the application protocols offered; none: no ALPN
};

// Settings of the HTTP, SOCKS and mixed servers.
struct AuthServer {
  bool Enable = false;
  std::string Listen;  // the address to bind, host and port
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  std::vector<std::string> ALPN;

  TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, RealityConfig, ALPN};
  }
};

// One entry of the `tunnels` section: a fixed-target forwarder.
struct Tunnel {
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Address;               // local address, host and port
  std::string Target;                // fixed destination, host and port
  std::string Proxy;                 // proxy or group to use; empty: the rules decide
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The text form "tcp/udp,127.0.0.1:5353,192.0.2.53:53[,proxy]". Errors: "invalid tunnel config
// %s" (not 3 or 4 parts), "invalid tunnel network %s" (an element other than "tcp" or "udp"),
// "invalid tunnel target or address %s" (a part that is no host:port; the address is tested
// first).
Result<Tunnel> ParseTunnel(std::string_view text);
// The same checks on a record read from the map form.
Status CheckTunnel(const Tunnel& tunnel);
// One entry in either YAML form: a text, or a map with "network", "address", "target" and
// "proxy". Both forms get the checks of the text form.
Result<Tunnel> UnmarshalYAML(const utils::Value& node);

// ShadowTLS in front of a Shadowsocks server's TCP side.
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  friend bool operator==(const ShadowTLSHandshakeOptions&,
                         const ShadowTLSHandshakeOptions&) = default;
};
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  friend bool operator==(const ShadowTLSUser&, const ShadowTLSUser&) = default;
};
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  friend bool operator==(const ShadowTLS&, const ShadowTLS&) = default;
};

// A KCP tunnel carrying a Shadowsocks server.
struct KcpTun {
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  friend bool operator==(const KcpTun&, const KcpTun&) = default;
  static constexpr auto Fields() {
    using S = KcpTun;
    using structure::Field;
    return structure::Fields(
        Field<&S::Enable>("enable"), Field<&S::Key>("key,omitempty"),
        Field<&S::Crypt>("crypt,omitempty"), Field<&S::Mode>("mode,omitempty"),
        Field<&S::Conn>("conn,omitempty"), Field<&S::AutoExpire>("autoexpire,omitempty"),
        Field<&S::ScavengeTTL>("scavengettl,omitempty"), Field<&S::MTU>("mtu,omitempty"),
        Field<&S::RateLimit>("ratelimit,omitempty"), Field<&S::SndWnd>("sndwnd,omitempty"),
        Field<&S::RcvWnd>("rcvwnd,omitempty"), Field<&S::DataShard>("datashard,omitempty"),
        Field<&S::ParityShard>("parityshard,omitempty"), Field<&S::DSCP>("dscp,omitempty"),
        Field<&S::NoComp>("nocomp,omitempty"), Field<&S::AckNodelay>("acknodelay,omitempty"),
        Field<&S::NoDelay>("nodelay,omitempty"), Field<&S::Interval>("interval,omitempty"),
        Field<&S::Resend>("resend,omitempty"), Field<&S::NoCongestion>("nc,omitempty"),
        Field<&S::SockBuf>("sockbuf,omitempty"), Field<&S::SmuxVer>("smuxver,omitempty"),
        Field<&S::SmuxBuf>("smuxbuf,omitempty"), Field<&S::FrameSize>("framesize,omitempty"),
        Field<&S::StreamBuf>("streambuf,omitempty"), Field<&S::KeepAlive>("keepalive,omitempty"));
  }
};

// The settings of one Shadowsocks server ("ss-config" or a configured "shadowsocks" listener).
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, separated by ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  sing::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;

  // {"Enable":..,"Listen":..,"Password":..,"Cipher":..,"Udp":..,"mux-option":{..},
  //  "shadow-tls":{..},"kcp-tun":{..}}: the text that tells whether a running server must be
  // re-created, and the "ss-config" of the port report.
  std::string String() const;
  friend bool operator==(const ShadowsocksServer&, const ShadowsocksServer&) = default;
};

// One user of a VMess server.
struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  friend bool operator==(const VmessUser&, const VmessUser&) = default;
};

// The settings of one VMess server ("vmess-config" or a configured "vmess" listener).
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, separated by ","
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  sing::MuxOption MuxOption;

  TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, RealityConfig, {}};
  }
  // {"Enable":..,"Listen":..,"Users":[{"Username":..,"UUID":..,"AlterID":..}],"WsPath":..,
  //  "GrpcServiceName":..,"Certificate":..,"PrivateKey":..,"ClientAuthType":..,
  //  "ClientAuthCert":..,"EchKey":..,"RealityConfig":{..},"mux-option":{..}}
  std::string String() const;
  friend bool operator==(const VmessServer&, const VmessServer&) = default;
};

// One user of a Trojan server.
struct TrojanUser {
  std::string Username;
  std::string Password;
  friend bool operator==(const TrojanUser&, const TrojanUser&) = default;
};

// The inner Shadowsocks layer of a Trojan server.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  friend bool operator==(const TrojanSSOption&, const TrojanSSOption&) = default;
};

// The settings of one Trojan server (a configured "trojan" listener).
struct TrojanServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, separated by ","
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  sing::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;

  TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, RealityConfig, {}};
  }
  // The compact JSON form, keyed by the field names.
  std::string String() const;
  friend bool operator==(const TrojanServer&, const TrojanServer&) = default;
};

// One user of a VLESS server.
struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  friend bool operator==(const VlessUser&, const VlessUser&) = default;
};

// The XHTTP carrier of a VLESS server; on when Path, Host or Mode is set.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  bool On() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
  friend bool operator==(const XHTTPConfig&, const XHTTPConfig&) = default;
};

// The settings of one VLESS server (a configured "vless" listener).
struct VlessServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, separated by ","
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  sing::MuxOption MuxOption;

  TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, RealityConfig, {}};
  }
  // The compact JSON form, keyed by the field names.
  std::string String() const;
  friend bool operator==(const VlessServer&, const VlessServer&) = default;
};

// The global TUIC server of the "tuic-server" section.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;

  // The compact JSON form that tells whether a running server must be re-created.
  std::string String() const;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

// A "hysteria2" listener's server record.
struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;  // kept, not applied
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  sing::MuxOption MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;

  // The compact JSON form that tells whether a running server must be re-created.
  std::string String() const;
  friend bool operator==(const Hysteria2Server&, const Hysteria2Server&) = default;
};

// The keys of the "tun" section with their defaults; "omitempty" marks the keys the JSON form
// leaves out at their zero value.
struct TunSection {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<net::Prefix> Inet6Address = {net::Prefix::Parse("fdfe:dcba:9876::1/126").value()};
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::optional<std::vector<net::IpAddr>> LoopbackAddress;
  bool StrictRoute = false;
  std::optional<std::vector<net::Prefix>> RouteAddress;
  std::optional<std::vector<std::string>> RouteAddressSet;
  std::optional<std::vector<net::Prefix>> RouteExcludeAddress;
  std::optional<std::vector<std::string>> RouteExcludeAddressSet;
  std::optional<std::vector<std::string>> IncludeInterface;
  std::optional<std::vector<std::string>> ExcludeInterface;
  std::optional<std::vector<uint32_t>> IncludeUID;
  std::optional<std::vector<std::string>> IncludeUIDRange;
  std::optional<std::vector<uint32_t>> ExcludeUID;
  std::optional<std::vector<std::string>> ExcludeUIDRange;
  std::optional<std::vector<uint16_t>> ExcludeSrcPort;
  std::optional<std::vector<std::string>> ExcludeSrcPortRange;
  std::optional<std::vector<uint16_t>> ExcludeDstPort;
  std::optional<std::vector<std::string>> ExcludeDstPortRange;
  std::optional<std::vector<int64_t>> IncludeAndroidUser;
  std::optional<std::vector<std::string>> IncludePackage;
  std::optional<std::vector<std::string>> ExcludePackage;
  std::optional<std::vector<std::string>> IncludeMACAddress;
  std::optional<std::vector<std::string>> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::optional<std::vector<net::Prefix>> Inet4RouteAddress;
  std::optional<std::vector<net::Prefix>> Inet6RouteAddress;
  std::optional<std::vector<net::Prefix>> Inet4RouteExcludeAddress;
  std::optional<std::vector<net::Prefix>> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  friend bool operator==(const TunSection&, const TunSection&) = default;

  static constexpr auto Fields() {
    using S = TunSection;
    using structure::Field;
    return structure::Fields(
        // A configured "tun" listener ("inbound") may leave out any key.
        Field<&S::Enable>("enable").In("inbound", "enable,omitempty"),
        Field<&S::Device>("device").In("inbound", "device,omitempty"),
        Field<&S::Stack>("stack").In("inbound", "stack,omitempty"),
        Field<&S::DNSHijack>("dns-hijack").In("inbound", "dns-hijack,omitempty"),
        Field<&S::AutoRoute>("auto-route").In("inbound", "auto-route,omitempty"),
        Field<&S::AutoDetectInterface>("auto-detect-interface")
            .In("json", "AutoDetectInterface")
            .In("inbound", "auto-detect-interface,omitempty"),
        Field<&S::MTU>("mtu,omitempty"), Field<&S::GSO>("gso,omitempty"),
        Field<&S::GSOMaxSize>("gso-max-size,omitempty"),
        Field<&S::Inet6Address>("inet6-address,omitempty"),
        Field<&S::IPRoute2TableIndex>("iproute2-table-index,omitempty"),
        Field<&S::IPRoute2RuleIndex>("iproute2-rule-index,omitempty"),
        Field<&S::AutoRedirect>("auto-redirect,omitempty"),
        Field<&S::AutoRedirectInputMark>("auto-redirect-input-mark,omitempty"),
        Field<&S::AutoRedirectOutputMark>("auto-redirect-output-mark,omitempty"),
        Field<&S::AutoRedirectIPRoute2FallbackRuleIndex>(
            "auto-redirect-iproute2-fallback-rule-index,omitempty"),
        Field<&S::LoopbackAddress>("loopback-address,omitempty"),
        Field<&S::StrictRoute>("strict-route,omitempty"),
        Field<&S::RouteAddress>("route-address,omitempty"),
        Field<&S::RouteAddressSet>("route-address-set,omitempty"),
        Field<&S::RouteExcludeAddress>("route-exclude-address,omitempty"),
        Field<&S::RouteExcludeAddressSet>("route-exclude-address-set,omitempty"),
        Field<&S::IncludeInterface>("include-interface,omitempty"),
        Field<&S::ExcludeInterface>("exclude-interface,omitempty"),
        Field<&S::IncludeUID>("include-uid,omitempty"),
        Field<&S::IncludeUIDRange>("include-uid-range,omitempty"),
        Field<&S::ExcludeUID>("exclude-uid,omitempty"),
        Field<&S::ExcludeUIDRange>("exclude-uid-range,omitempty"),
        Field<&S::ExcludeSrcPort>("exclude-src-port,omitempty"),
        Field<&S::ExcludeSrcPortRange>("exclude-src-port-range,omitempty"),
        Field<&S::ExcludeDstPort>("exclude-dst-port,omitempty"),
        Field<&S::ExcludeDstPortRange>("exclude-dst-port-range,omitempty"),
        Field<&S::IncludeAndroidUser>("include-android-user,omitempty"),
        Field<&S::IncludePackage>("include-package,omitempty"),
        Field<&S::ExcludePackage>("exclude-package,omitempty"),
        Field<&S::IncludeMACAddress>("include-mac-address,omitempty"),
        Field<&S::ExcludeMACAddress>("exclude-mac-address,omitempty"),
        Field<&S::EndpointIndependentNat>("endpoint-independent-nat,omitempty"),
        Field<&S::UDPTimeout>("udp-timeout,omitempty"),
        Field<&S::DisableICMPForwarding>("disable-icmp-forwarding,omitempty"),
        Field<&S::FileDescriptor>("file-descriptor").In("inbound", "file-descriptor,omitempty"),
        Field<&S::Inet4RouteAddress>("inet4-route-address,omitempty"),
        Field<&S::Inet6RouteAddress>("inet6-route-address,omitempty"),
        Field<&S::Inet4RouteExcludeAddress>("inet4-route-exclude-address,omitempty"),
        Field<&S::Inet6RouteExcludeAddress>("inet6-route-exclude-address,omitempty"),
        Field<&S::RecvMsgX>("recvmsgx,omitempty"), Field<&S::SendMsgX>("sendmsgx,omitempty"));
  }
};

// The global TUN settings: the section's keys, and the device's IPv4 address, which the
// configuration takes from the DNS fake-IP range.
struct Tun : TunSection {
  std::vector<net::Prefix> Inet4Address;
  friend bool operator==(const Tun&, const Tun&) = default;

  // Orders the list settings in place (texts by bytes, numbers by value, prefixes by family,
  // then length, then address) so that two records naming the same entries compare equal;
  // "loopback-address" and the port-exclusion lists keep their order.
  void Sort();
  // Whether `other` is the same configuration for the running device: every setting by
  // position, the port-exclusion lists aside. Compares what was configured (0 and the value a
  // 0 stands for differ).
  bool Equal(const Tun& other) const;
};

}  // namespace tessik::listener::config
