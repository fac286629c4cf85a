#pragma once
// `WireGuard`: carries the engine's TCP connections and UDP flows through a WireGuard (or
// AmneziaWG) tunnel that runs inside the core: our own device encrypts the IP packets of a
// user-space TCP/IP stack of this adapter's own and sends them as datagrams through the
// adapter's dialer. The stack and the device are built when the proxy is parsed and
// configured at the first dial; the peers' names may be resolved again after an interval.
//
// Threads: dials come from any worker; the first configuration is serialised by a lock, the
// refresh by a try-lock. The device and the stack guard themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/stack_tunnel.h"
#include "common/net/prefix.h"
#include "component/resolver/resolver.h"

namespace tessik::listener::netstack {
class Netstack;
}
namespace tessik::wireguard {
class Device;
}

namespace tessik::outbound {

struct WireGuardPeerOption {
  std::string Server{};
  int Port = 0;
  std::string PublicKey{};
  std::string PreSharedKey{};
  std::vector<uint8_t> Reserved{};
  std::vector<std::string> AllowedIPs{};

  static constexpr auto Fields() {
    using S = WireGuardPeerOption;
    return structure::Fields(structure::Field<&S::Server>("server,omitempty"),
                             structure::Field<&S::Port>("port,omitempty"),
                             structure::Field<&S::PublicKey>("public-key,omitempty"),
                             structure::Field<&S::PreSharedKey>("pre-shared-key,omitempty"),
                             structure::Field<&S::Reserved>("reserved,omitempty"),
                             structure::Field<&S::AllowedIPs>("allowed-ips,omitempty"));
  }
};

struct AmneziaWGOption {
  int JC = 0;
  int JMin = 0;
  int JMax = 0;
  int S1 = 0;
  int S2 = 0;
  int S3 = 0;
  int S4 = 0;
  std::string H1{};
  std::string H2{};
  std::string H3{};
  std::string H4{};
  std::string I1{};
  std::string I2{};
  std::string I3{};
  std::string I4{};
  std::string I5{};
  std::string J1{};
  std::string J2{};
  std::string J3{};
  int64_t ITime = 0;

  static constexpr auto Fields() {
    using S = AmneziaWGOption;
    return structure::Fields(
        structure::Field<&S::JC>("jc,omitempty"), structure::Field<&S::JMin>("jmin,omitempty"),
        structure::Field<&S::JMax>("jmax,omitempty"), structure::Field<&S::S1>("s1,omitempty"),
        structure::Field<&S::S2>("s2,omitempty"), structure::Field<&S::S3>("s3,omitempty"),
        structure::Field<&S::S4>("s4,omitempty"), structure::Field<&S::H1>("h1,omitempty"),
        structure::Field<&S::H2>("h2,omitempty"), structure::Field<&S::H3>("h3,omitempty"),
        structure::Field<&S::H4>("h4,omitempty"), structure::Field<&S::I1>("i1,omitempty"),
        structure::Field<&S::I2>("i2,omitempty"), structure::Field<&S::I3>("i3,omitempty"),
        structure::Field<&S::I4>("i4,omitempty"), structure::Field<&S::I5>("i5,omitempty"),
        structure::Field<&S::J1>("j1,omitempty"), structure::Field<&S::J2>("j2,omitempty"),
        structure::Field<&S::J3>("j3,omitempty"), structure::Field<&S::ITime>("itime,omitempty"));
  }
};

struct WireGuardOption {
  BasicOption Basic{};
  std::string Name{};
  // The inline peer.
  WireGuardPeerOption Peer{};
  std::string Ip{};
  std::string Ipv6{};
  std::string PrivateKey{};
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG{};
  std::vector<WireGuardPeerOption> Peers{};
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns{};
  int RefreshServerIPInterval = 0;

  // The local addresses as prefixes, "ip" first; "ip address parse error: ...",
  // "ipv6 address parse error: ...", "missing local address".
  Result<std::vector<net::Prefix>> Prefixes() const;

  static constexpr auto Fields() {
    using S = WireGuardOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Embed<&S::Peer>("WireGuardPeerOption"), structure::Field<&S::Ip>("ip,omitempty"),
        structure::Field<&S::Ipv6>("ipv6,omitempty"),
        structure::Field<&S::PrivateKey>("private-key"),
        structure::Field<&S::Workers>("workers,omitempty"),
        structure::Field<&S::MTU>("mtu,omitempty"), structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::PersistentKeepalive>("persistent-keepalive,omitempty"),
        structure::Field<&S::AmneziaWG>("amnezia-wg-option,omitempty"),
        structure::Field<&S::Peers>("peers,omitempty"),
        structure::Field<&S::RemoteDnsResolve>("remote-dns-resolve,omitempty"),
        structure::Field<&S::Dns>("dns,omitempty"),
        structure::Field<&S::RefreshServerIPInterval>("refresh-server-ip-interval,omitempty"));
  }
};

class wgBind;

class WireGuard final : public Base {
 public:
  WireGuard(const BaseParams& params, WireGuardOption option);
  ~WireGuard() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the device (and with it the bind) and the stack; always succeeds.
  Status Close() override;

  // The configuration text of the first set-up, or of a refresh (`update`): only the peers
  // whose address changed. Tests read it.
  Task<Result<std::string>> genIpcConf(context::ContextPtr ctx, bool update);
  // The adapter's clock for the refresh interval (tests move it).
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  const WireGuardOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

  Task<Status> init(context::ContextPtr ctx);
  Task<Status> init0(context::ContextPtr ctx);
  Task<void> updateServerAddr(context::ContextPtr ctx);
  Task<Result<net::SocksAddress>> resolve(context::ContextPtr ctx,
                                          const net::SocksAddress& destination);
  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  WireGuardOption option_;
  StackAddrs addrs_;
  std::optional<net::SocksAddress> connectAddr_;
  std::shared_ptr<wgBind> bind_;
  std::shared_ptr<wireguard::Device> device_;
  std::shared_ptr<listener::netstack::Netstack> stack_;
  std::shared_ptr<StackFlows> udp_ = std::make_shared<StackFlows>();
  // From "dns" when "remote-dns-resolve" is on; queries travel through the tunnel.
  std::shared_ptr<resolver::Resolver> resolver_;

  std::atomic<bool> initOk_{false};
  std::mutex initMutex_;
  std::optional<Error> initErr_;
  std::mutex serverAddrMutex_;
  std::map<std::string, net::SocksAddress> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};
  std::function<std::chrono::steady_clock::time_point()> now_;
};

// Builds the adapter; fails with the option errors ("invalid reserved value, ...",
// "decode private key: ...", "missing allowed_ips for peer N", ...).
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace tessik::outbound
