#include "listener/config/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/net/host_port.h"

namespace tessik::listener::config {

namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Status CheckTunnel(const Tunnel& t) {
  for (const auto& network : t.Network) {
    if (network != "tcp" && network != "udp") {
      return Fail(Errorf("invalid tunnel network {}", network));
    }
  }
  for (const auto* part : {&t.Address, &t.Target}) {
    if (!net::SplitHostPort(*part))
      return Fail(Errorf("invalid tunnel target or address {}", *part));
  }
  return {};
}

Result<Tunnel> ParseTunnel(std::string_view text) {
  auto parts = Split(text, ',');
  if (parts.size() != 3 && parts.size() != 4) return Fail(Errorf("invalid tunnel config {}", text));
  Tunnel t;
  for (auto network : Split(Trim(parts[0]), '/')) t.Network.emplace_back(network);
  t.Address = std::string(Trim(parts[1]));
  t.Target = std::string(Trim(parts[2]));
  if (parts.size() == 4) t.Proxy = std::string(Trim(parts[3]));
  if (auto st = CheckTunnel(t); !st) return Fail(st.error());
  return t;
}

Result<Tunnel> UnmarshalYAML(const utils::Value& node) {
  if (node.is_string()) return ParseTunnel(node.get<std::string>());
  if (!node.is_object()) return Fail("invalid tunnel config: expected a text or a map");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = node.find(key);
    if (it == node.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("invalid tunnel config: \"{}\" is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  Tunnel t;
  if (auto it = node.find("network"); it != node.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("invalid tunnel config: \"network\" is not a list");
    for (const auto& element : *it) {
      if (!element.is_string()) return Fail("invalid tunnel config: \"network\" holds a non-text");
      t.Network.push_back(element.get<std::string>());
    }
  }
  for (auto [key, out] : {std::pair{"address", &t.Address}, std::pair{"target", &t.Target},
                          std::pair{"proxy", &t.Proxy}}) {
    if (auto st = text(key, *out); !st) return Fail(st.error());
  }
  if (auto st = CheckTunnel(t); !st) return Fail(st.error());
  return t;
}

namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json HandshakeJSON(const ShadowTLSHandshakeOptions& h) {
  nlohmann::ordered_json j;
  j["Dest"] = h.Dest;
  j["Proxy"] = h.Proxy;
  return j;
}

nlohmann::ordered_json MuxOptionJSON(const sing::MuxOption& option) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (option.Padding) j["padding"] = true;
  nlohmann::ordered_json brutal;
  brutal["enabled"] = option.Brutal.Enabled;
  if (!option.Brutal.Up.empty()) brutal["up"] = option.Brutal.Up;
  if (!option.Brutal.Down.empty()) brutal["down"] = option.Brutal.Down;
  j["brutal"] = std::move(brutal);
  return j;
}

nlohmann::ordered_json LimitJSON(const RealityLimitFallback& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (l.AfterBytes != 0) j["after-bytes"] = l.AfterBytes;
  if (l.BytesPerSec != 0) j["bytes-per-sec"] = l.BytesPerSec;
  if (l.BurstBytesPerSec != 0) j["burst-bytes-per-sec"] = l.BurstBytesPerSec;
  return j;
}

nlohmann::ordered_json RealityJSON(const RealityConfig& r) {
  nlohmann::ordered_json j;
  j["dest"] = r.Dest;
  j["private-key"] = r.PrivateKey;
  j["short-id"] = r.ShortID;
  j["server-names"] = r.ServerNames;
  if (r.MaxTimeDifference != 0) j["max-time-difference"] = r.MaxTimeDifference;
  if (!r.Proxy.empty()) j["proxy"] = r.Proxy;
  j["limit-fallback-upload"] = LimitJSON(r.LimitFallbackUpload);
  j["limit-fallback-download"] = LimitJSON(r.LimitFallbackDownload);
  return j;
}

// The transport and TLS keys the VMess and Trojan records share, in their order.
void PutTransport(nlohmann::ordered_json& j, const std::string& wsPath,
                  const std::string& grpcServiceName, const TLSOptions& tls) {
  j["WsPath"] = wsPath;
  j["GrpcServiceName"] = grpcServiceName;
  j["Certificate"] = tls.Certificate;
  j["PrivateKey"] = tls.PrivateKey;
  j["ClientAuthType"] = tls.ClientAuthType;
  j["ClientAuthCert"] = tls.ClientAuthCert;
  j["EchKey"] = tls.EchKey;
  j["RealityConfig"] = RealityJSON(tls.Reality);
}

}  // namespace

std::string ShadowsocksServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Password"] = Password;
  j["Cipher"] = Cipher;
  j["Udp"] = Udp;
  j["mux-option"] = MuxOptionJSON(MuxOption);
  nlohmann::ordered_json tls;
  tls["Enable"] = ShadowTLS.Enable;
  tls["Version"] = ShadowTLS.Version;
  tls["Password"] = ShadowTLS.Password;
  if (ShadowTLS.Users) {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const auto& u : *ShadowTLS.Users) {
      nlohmann::ordered_json user;
      user["Name"] = u.Name;
      user["Password"] = u.Password;
      users.push_back(std::move(user));
    }
    tls["Users"] = std::move(users);
  } else {
    tls["Users"] = nullptr;
  }
  tls["Handshake"] = HandshakeJSON(ShadowTLS.Handshake);
  // std::map iterates in key order: the map's keys come out sorted.
  nlohmann::ordered_json byName = nlohmann::ordered_json::object();
  for (const auto& [name, h] : ShadowTLS.HandshakeForServerName) byName[name] = HandshakeJSON(h);
  tls["HandshakeForServerName"] = std::move(byName);
  tls["StrictMode"] = ShadowTLS.StrictMode;
  tls["WildcardSNI"] = ShadowTLS.WildcardSNI;
  j["shadow-tls"] = std::move(tls);
  const config::KcpTun& k = KcpTun;
  nlohmann::ordered_json kcp;
  kcp["enable"] = k.Enable;
  kcp["key"] = k.Key;
  kcp["crypt"] = k.Crypt;
  kcp["mode"] = k.Mode;
  kcp["conn"] = k.Conn;
  kcp["autoexpire"] = k.AutoExpire;
  kcp["scavengettl"] = k.ScavengeTTL;
  kcp["mtu"] = k.MTU;
  kcp["ratelimit"] = k.RateLimit;
  kcp["sndwnd"] = k.SndWnd;
  kcp["rcvwnd"] = k.RcvWnd;
  kcp["datashard"] = k.DataShard;
  kcp["parityshard"] = k.ParityShard;
  kcp["dscp"] = k.DSCP;
  kcp["nocomp"] = k.NoComp;
  kcp["acknodelay"] = k.AckNodelay;
  kcp["nodelay"] = k.NoDelay;
  kcp["interval"] = k.Interval;
  kcp["resend"] = k.Resend;
  kcp["nc"] = k.NoCongestion;
  kcp["sockbuf"] = k.SockBuf;
  kcp["smuxver"] = k.SmuxVer;
  kcp["smuxbuf"] = k.SmuxBuf;
  kcp["framesize"] = k.FrameSize;
  kcp["streambuf"] = k.StreamBuf;
  kcp["keepalive"] = k.KeepAlive;
  j["kcp-tun"] = std::move(kcp);
  return Dump(j);
}

std::string VmessServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : Users) {
    nlohmann::ordered_json user;
    user["Username"] = u.Username;
    user["UUID"] = u.UUID;
    user["AlterID"] = u.AlterID;
    users.push_back(std::move(user));
  }
  j["Users"] = std::move(users);
  PutTransport(j, WsPath, GrpcServiceName, TLS());
  j["mux-option"] = MuxOptionJSON(MuxOption);
  return Dump(j);
}

std::string TrojanServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : Users) {
    nlohmann::ordered_json user;
    user["Username"] = u.Username;
    user["Password"] = u.Password;
    users.push_back(std::move(user));
  }
  j["Users"] = std::move(users);
  PutTransport(j, WsPath, GrpcServiceName, TLS());
  j["MuxOption"] = MuxOptionJSON(MuxOption);
  nlohmann::ordered_json ss;
  ss["Enabled"] = TrojanSSOption.Enabled;
  ss["Method"] = TrojanSSOption.Method;
  ss["Password"] = TrojanSSOption.Password;
  j["TrojanSSOption"] = std::move(ss);
  return Dump(j);
}

std::string VlessServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : Users) {
    nlohmann::ordered_json user;
    user["Username"] = u.Username;
    user["UUID"] = u.UUID;
    user["Flow"] = u.Flow;
    users.push_back(std::move(user));
  }
  j["Users"] = std::move(users);
  j["Decryption"] = Decryption;
  nlohmann::ordered_json xhttp;
  xhttp["Path"] = XHTTPConfig.Path;
  xhttp["Host"] = XHTTPConfig.Host;
  xhttp["Mode"] = XHTTPConfig.Mode;
  xhttp["XPaddingBytes"] = XHTTPConfig.XPaddingBytes;
  xhttp["XPaddingObfsMode"] = XHTTPConfig.XPaddingObfsMode;
  xhttp["XPaddingKey"] = XHTTPConfig.XPaddingKey;
  xhttp["XPaddingHeader"] = XHTTPConfig.XPaddingHeader;
  xhttp["XPaddingPlacement"] = XHTTPConfig.XPaddingPlacement;
  xhttp["XPaddingMethod"] = XHTTPConfig.XPaddingMethod;
  xhttp["UplinkHTTPMethod"] = XHTTPConfig.UplinkHTTPMethod;
  xhttp["SessionPlacement"] = XHTTPConfig.SessionPlacement;
  xhttp["SessionKey"] = XHTTPConfig.SessionKey;
  xhttp["SeqPlacement"] = XHTTPConfig.SeqPlacement;
  xhttp["SeqKey"] = XHTTPConfig.SeqKey;
  xhttp["UplinkDataPlacement"] = XHTTPConfig.UplinkDataPlacement;
  xhttp["UplinkDataKey"] = XHTTPConfig.UplinkDataKey;
  xhttp["UplinkChunkSize"] = XHTTPConfig.UplinkChunkSize;
  xhttp["NoSSEHeader"] = XHTTPConfig.NoSSEHeader;
  xhttp["ScStreamUpServerSecs"] = XHTTPConfig.ScStreamUpServerSecs;
  xhttp["ScMaxBufferedPosts"] = XHTTPConfig.ScMaxBufferedPosts;
  xhttp["ScMaxEachPostBytes"] = XHTTPConfig.ScMaxEachPostBytes;
  j["XHTTPConfig"] = std::move(xhttp);
  PutTransport(j, WsPath, GrpcServiceName, TLS());
  j["MuxOption"] = MuxOptionJSON(MuxOption);
  return Dump(j);
}

std::string TuicServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Token.empty()) j["token"] = Token;
  if (!Users.empty()) j["users"] = Users;
  if (!Certificate.empty()) j["certificate"] = Certificate;
  if (!PrivateKey.empty()) j["private-key"] = PrivateKey;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (MaxIdleTime != 0) j["max-idle-time"] = MaxIdleTime;
  if (AuthenticationTimeout != 0) j["authentication-timeout"] = AuthenticationTimeout;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (MaxUdpRelayPacketSize != 0) j["max-udp-relay-packet-size"] = MaxUdpRelayPacketSize;
  if (CWND != 0) j["cwnd"] = CWND;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Hysteria2Server::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Users.empty()) j["users"] = Users;
  if (!Obfs.empty()) j["obfs"] = Obfs;
  if (!ObfsPassword.empty()) j["obfs-password"] = ObfsPassword;
  if (!Certificate.empty()) j["certificate"] = Certificate;
  if (!PrivateKey.empty()) j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  if (!EchKey.empty()) j["ech-key"] = EchKey;
  if (MaxIdleTime != 0) j["max-idle-time"] = MaxIdleTime;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (!Up.empty()) j["up"] = Up;
  if (!Down.empty()) j["down"] = Down;
  if (IgnoreClientBandwidth) j["ignore-client-bandwidth"] = true;
  if (!Masquerade.empty()) j["masquerade"] = Masquerade;
  if (CWND != 0) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  if (UdpMTU != 0) j["udp-mtu"] = UdpMTU;
  j["mux-option"] = MuxOptionJSON(MuxOption);
  if (InitialStreamReceiveWindow != 0) {
    j["initial-stream-receive-window"] = InitialStreamReceiveWindow;
  }
  if (MaxStreamReceiveWindow != 0) j["max-stream-receive-window"] = MaxStreamReceiveWindow;
  if (InitialConnectionReceiveWindow != 0) {
    j["initial-connection-receive-window"] = InitialConnectionReceiveWindow;
  }
  if (MaxConnectionReceiveWindow != 0) {
    j["max-connection-receive-window"] = MaxConnectionReceiveWindow;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

int TunPrefixFamily(const net::Prefix& prefix) {
  if (!prefix.IsValid()) return 0;
  return prefix.Addr().Is4() ? 1 : 2;
}

bool TunPrefixLess(const net::Prefix& a, const net::Prefix& b) {
  if (TunPrefixFamily(a) != TunPrefixFamily(b)) return TunPrefixFamily(a) < TunPrefixFamily(b);
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

template <typename T>
void SortTunList(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
}
void SortTunList(std::vector<net::Prefix>& list) {
  std::sort(list.begin(), list.end(), TunPrefixLess);
}
template <typename T>
void SortTunList(std::optional<std::vector<T>>& list) {
  if (list) SortTunList(*list);
}

// Lists compare by position; a missing list and an empty one are the same.
template <typename T>
bool SameTunList(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  static const std::vector<T> none;
  return (a ? *a : none) == (b ? *b : none);
}

}  // namespace

void Tun::Sort() {
  SortTunList(DNSHijack);
  SortTunList(RouteAddressSet);
  SortTunList(RouteExcludeAddressSet);
  SortTunList(IncludeInterface);
  SortTunList(ExcludeInterface);
  SortTunList(IncludeUIDRange);
  SortTunList(ExcludeUIDRange);
  SortTunList(IncludePackage);
  SortTunList(ExcludePackage);
  SortTunList(IncludeMACAddress);
  SortTunList(ExcludeMACAddress);
  SortTunList(IncludeUID);
  SortTunList(ExcludeUID);
  SortTunList(IncludeAndroidUser);
  SortTunList(Inet4Address);
  SortTunList(Inet6Address);
  SortTunList(RouteAddress);
  SortTunList(RouteExcludeAddress);
  SortTunList(Inet4RouteAddress);
  SortTunList(Inet6RouteAddress);
  SortTunList(Inet4RouteExcludeAddress);
  SortTunList(Inet6RouteExcludeAddress);
}

bool Tun::Equal(const Tun& o) const {
  // Prefixes compare by address (zone included) and length, as their == does.
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack && DNSHijack == o.DNSHijack &&
         AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU &&
         GSO == o.GSO && GSOMaxSize == o.GSOMaxSize && Inet4Address == o.Inet4Address &&
         Inet6Address == o.Inet6Address && IPRoute2TableIndex == o.IPRoute2TableIndex &&
         IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
         AutoRedirectInputMark == o.AutoRedirectInputMark &&
         AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
         AutoRedirectIPRoute2FallbackRuleIndex == o.AutoRedirectIPRoute2FallbackRuleIndex &&
         SameTunList(LoopbackAddress, o.LoopbackAddress) && StrictRoute == o.StrictRoute &&
         SameTunList(RouteAddress, o.RouteAddress) &&
         SameTunList(RouteAddressSet, o.RouteAddressSet) &&
         SameTunList(RouteExcludeAddress, o.RouteExcludeAddress) &&
         SameTunList(RouteExcludeAddressSet, o.RouteExcludeAddressSet) &&
         SameTunList(IncludeInterface, o.IncludeInterface) &&
         SameTunList(ExcludeInterface, o.ExcludeInterface) &&
         SameTunList(IncludeUID, o.IncludeUID) && SameTunList(IncludeUIDRange, o.IncludeUIDRange) &&
         SameTunList(ExcludeUID, o.ExcludeUID) && SameTunList(ExcludeUIDRange, o.ExcludeUIDRange) &&
         SameTunList(IncludeAndroidUser, o.IncludeAndroidUser) &&
         SameTunList(IncludePackage, o.IncludePackage) &&
         SameTunList(ExcludePackage, o.ExcludePackage) &&
         SameTunList(IncludeMACAddress, o.IncludeMACAddress) &&
         SameTunList(ExcludeMACAddress, o.ExcludeMACAddress) &&
         EndpointIndependentNat == o.EndpointIndependentNat && UDPTimeout == o.UDPTimeout &&
         DisableICMPForwarding == o.DisableICMPForwarding && FileDescriptor == o.FileDescriptor &&
         SameTunList(Inet4RouteAddress, o.Inet4RouteAddress) &&
         SameTunList(Inet6RouteAddress, o.Inet6RouteAddress) &&
         SameTunList(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
         SameTunList(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress) &&
         RecvMsgX == o.RecvMsgX && SendMsgX == o.SendMsgX;
}

}  // namespace tessik::listener::config
