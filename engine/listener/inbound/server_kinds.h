#pragma once
// The configured kinds of the protocol servers and the TUN inbound. "shadowsocks" serves; the
// kinds whose servers are not built yet load with their base keys and the defaults set before
// decoding, and fail to start with "<kind> listener is not built yet", which the patching of
// the configured listeners logs: one such entry never fails the whole profile.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/inbound/kind.h"
#include "listener/sing/mux_option.h"

namespace tessik::listener::inbound {

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  static constexpr auto Fields() {
    using S = ShadowTLSHandshakeOptions;
    return structure::Fields(structure::Field<&S::Dest>("dest"),
                             structure::Field<&S::Proxy>("proxy,omitempty"));
  }
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  static constexpr auto Fields() {
    using S = ShadowTLSUser;
    return structure::Fields(structure::Field<&S::Name>("name,omitempty"),
                             structure::Field<&S::Password>("password,omitempty"));
  }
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
  static constexpr auto Fields() {
    using S = ShadowTLS;
    return structure::Fields(
        structure::Field<&S::Enable>("enable"), structure::Field<&S::Version>("version,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::Handshake>("handshake,omitempty"),
        structure::Field<&S::HandshakeForServerName>("handshake-for-server-name,omitempty"),
        structure::Field<&S::StrictMode>("strict-mode,omitempty"),
        structure::Field<&S::WildcardSNI>("wildcard-sni,omitempty"));
  }
  config::ShadowTLS Build() const;
};

// "kcp-tun": the record of the server settings itself, its keys decoded straight into it.
using KcpTun = config::KcpTun;

struct MuxOption {
  bool Padding = false;
  sing::BrutalOptions Brutal;
  static constexpr auto Fields() {
    using S = MuxOption;
    return structure::Fields(structure::Field<&S::Padding>("padding,omitempty"),
                             structure::Field<&S::Brutal>("brutal,omitempty"));
  }
  sing::MuxOption Build() const { return {.Padding = Padding, .Brutal = Brutal}; }
};

struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  inbound::MuxOption MuxOption;
  inbound::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  static constexpr auto Fields() {
    using S = ShadowSocksOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"),
                             structure::Field<&S::Password>("password,omitempty"),
                             structure::Field<&S::Cipher>("cipher,omitempty"),
                             structure::Field<&S::UDP>("udp,omitempty"),
                             structure::Field<&S::MuxOption>("mux-option,omitempty"),
                             structure::Field<&S::ShadowTLS>("shadow-tls,omitempty"),
                             structure::Field<&S::KcpTun>("kcp-tun,omitempty"));
  }
};

// A kind that runs one protocol server (all its addresses): closing closes that server, and its
// addresses are those the server reports, joined with "," (empty before Listen).
template <typename O>
class ServerKind : public Kind<O> {
 public:
  using Kind<O>::Kind;
  Status Close() override {
    if (!l_) return {};
    auto st = l_->Close();
    l_.reset();
    return st;
  }
  std::string Address() const override {
    if (!l_) return {};
    std::vector<std::string> addresses;
    for (const auto& a : l_->AddrList()) addresses.push_back(a.String());
    return JoinAddresses(addresses);
  }

 protected:
  std::unique_ptr<constant::MultiAddrListener> l_;
};

class ShadowSocks final : public ServerKind<ShadowSocksOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  static constexpr auto Fields() {
    using S = VmessUser;
    return structure::Fields(structure::Field<&S::Username>("username,omitempty"),
                             structure::Field<&S::UUID>("uuid"),
                             structure::Field<&S::AlterID>("alterId,omitempty"));
  }
};

struct VmessOption {
  BaseOption Base;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSKeys TLS;
  inbound::MuxOption MuxOption;
  static constexpr auto Fields() {
    using S = VmessOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::WsPath>("ws-path,omitempty"),
        structure::Field<&S::GrpcServiceName>("grpc-service-name,omitempty"),
        structure::Embed<&S::TLS>("TLS"), structure::Field<&S::MuxOption>("mux-option,omitempty"));
  }
};

class Vmess final : public ServerKind<VmessOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

struct TrojanUser {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    using S = TrojanUser;
    return structure::Fields(structure::Field<&S::Username>("username,omitempty"),
                             structure::Field<&S::Password>("password"));
  }
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static constexpr auto Fields() {
    using S = TrojanSSOption;
    return structure::Fields(structure::Field<&S::Enabled>("enabled,omitempty"),
                             structure::Field<&S::Method>("method,omitempty"),
                             structure::Field<&S::Password>("password,omitempty"));
  }
};

struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSKeys TLS;
  inbound::MuxOption MuxOption;
  TrojanSSOption SSOption;
  static constexpr auto Fields() {
    using S = TrojanOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::WsPath>("ws-path,omitempty"),
        structure::Field<&S::GrpcServiceName>("grpc-service-name,omitempty"),
        structure::Embed<&S::TLS>("TLS"), structure::Field<&S::MuxOption>("mux-option,omitempty"),
        structure::Field<&S::SSOption>("ss-option,omitempty"));
  }
};

class Trojan final : public ServerKind<TrojanOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

// A kind whose server is not built yet: only its base keys (and the defaults of its row).
struct PendingOption {
  BaseOption Base;
  static constexpr auto Fields() {
    using S = PendingOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"));
  }
};

// "tuic" with its defaults: "max-idle-time" 15000, "authentication-timeout" 1000, "alpn" h3,
// "max-udp-relay-packet-size" 1500, "congestion-controller" bbr.
struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN = {"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  static constexpr auto Fields() {
    using S = TuicOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Token>("token,omitempty"),
        structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::CongestionController>("congestion-controller,omitempty"),
        structure::Field<&S::MaxIdleTime>("max-idle-time,omitempty"),
        structure::Field<&S::AuthenticationTimeout>("authentication-timeout,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::MaxUdpRelayPacketSize>("max-udp-relay-packet-size,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"));
  }
};

class Tuic final : public ServerKind<TuicOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

// "hysteria2": the Hysteria 2 server.
struct Hysteria2Option {
  BaseOption Base;
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  MuxOption MuxOpt;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static constexpr auto Fields() {
    using S = Hysteria2Option;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Users>("users,omitempty"),
        structure::Field<&S::Obfs>("obfs,omitempty"),
        structure::Field<&S::ObfsPassword>("obfs-password,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ClientAuthType>("client-auth-type,omitempty"),
        structure::Field<&S::ClientAuthCert>("client-auth-cert,omitempty"),
        structure::Field<&S::EchKey>("ech-key,omitempty"),
        structure::Field<&S::MaxIdleTime>("max-idle-time,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"), structure::Field<&S::Up>("up,omitempty"),
        structure::Field<&S::Down>("down,omitempty"),
        structure::Field<&S::IgnoreClientBandwidth>("ignore-client-bandwidth,omitempty"),
        structure::Field<&S::Masquerade>("masquerade,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"),
        structure::Field<&S::UdpMTU>("udp-mtu,omitempty"),
        structure::Field<&S::MuxOpt>("mux-option,omitempty"),
        structure::Field<&S::InitialStreamReceiveWindow>("initial-stream-receive-window,omitempty"),
        structure::Field<&S::MaxStreamReceiveWindow>("max-stream-receive-window,omitempty"),
        structure::Field<&S::InitialConnectionReceiveWindow>(
            "initial-connection-receive-window,omitempty"),
        structure::Field<&S::MaxConnectionReceiveWindow>(
            "max-connection-receive-window,omitempty"));
  }
};

class Hysteria2 final : public ServerKind<Hysteria2Option> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

template <typename O>
class Pending final : public Kind<O> {
 public:
  Pending(std::shared_ptr<const Options<O>> config, Base base, std::string kind)
      : Kind<O>(std::move(config), std::move(base), true), kind_(std::move(kind)) {}
  Status Listen(TunnelPtr) override { return Fail(Errorf("{} listener is not built yet", kind_)); }
  Status Close() override { return {}; }
  std::string Address() const override { return {}; }

 private:
  std::string kind_;
};

// The kinds whose listeners are not built yet
// (nothing for another name).
std::optional<Result<std::shared_ptr<constant::InboundListener>>> NewPending(
    std::string_view kind, const utils::Value& mapping, const structure::Decoder& decoder);

}  // namespace tessik::listener::inbound
