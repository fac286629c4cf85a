#pragma once
// `Masque`: a layer-3 tunnel. The adapter's own user-space TCP/IP stack carries the engine's
// TCP connections and UDP flows; its IP packets travel in a CONNECT-IP tunnel to a MASQUE
// server, over HTTP/3 (QUIC datagrams) or, with "network" "h2", over HTTP/2 (capsules). The
// client proves itself with a certificate made from its EC key and trusts the server by its
// EC public key alone. The tunnel opens at the first dial and again after it ended.
//
// Threads: dials come from any worker; opening a tunnel is serialised by a coroutine lock. The
// stack guards itself; the two relay tasks of a tunnel run on the tunnel's worker.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/stack_tunnel.h"
#include "common/net/prefix.h"
#include "common/sync/mutex.h"
#include "component/quic/quic.h"
#include "component/resolver/resolver.h"

namespace tessik::listener::netstack {
class Netstack;
}
namespace tessik::tls {
struct TlsSettings;
}

namespace tessik::outbound {

struct MasqueOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string PrivateKey{};
  std::string PublicKey{};
  std::string Ip{};
  std::string Ipv6{};
  std::string URI{};
  std::string SNI{};
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network{};
  std::string CongestionController{};
  int CWND = 0;
  std::string BBRProfile{};
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns{};

  // The local addresses as prefixes, "ip" first; "ip address parse error: ...",
  // "ipv6 address parse error: ...", "missing local address".
  Result<std::vector<net::Prefix>> Prefixes() const;

  static constexpr auto Fields() {
    using S = MasqueOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::PrivateKey>("private-key"),
        structure::Field<&S::PublicKey>("public-key"), structure::Field<&S::Ip>("ip,omitempty"),
        structure::Field<&S::Ipv6>("ipv6,omitempty"), structure::Field<&S::URI>("uri,omitempty"),
        structure::Field<&S::SNI>("sni,omitempty"), structure::Field<&S::MTU>("mtu,omitempty"),
        structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Network>("network,omitempty"),
        structure::Field<&S::CongestionController>("congestion-controller,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"),
        structure::Field<&S::RemoteDnsResolve>("remote-dns-resolve,omitempty"),
        structure::Field<&S::Dns>("dns,omitempty"));
  }
};

class Masque final : public Base {
 public:
  Masque(const BaseParams& params, MasqueOption option);
  ~Masque() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the adapter's life (and a running tunnel) and closes the stack; always succeeds.
  Status Close() override;

  const MasqueOption& Option() const { return option_; }
  // True while a tunnel is up.
  bool Running() const { return running_->load(); }
  // The settings of the tunnel's TLS handshakes.
  const tls::TlsSettings& TlsConfig() const { return *tlsConfig_; }
  const quic::Config& QuicConfig() const { return quicConfig_; }
  const std::string& Uri() const { return uri_; }

  struct Flows;
  struct Tunnel;

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

  Task<Status> run(context::ContextPtr ctx);
  Task<Status> openTunnel(context::ContextPtr ctx);

  MasqueOption option_;
  std::shared_ptr<tls::TlsSettings> tlsConfig_;
  quic::Config quicConfig_;
  StackAddrs addrs_;
  std::string uri_;
  std::shared_ptr<listener::netstack::Netstack> stack_;
  std::shared_ptr<Flows> flows_;
  std::shared_ptr<StackFlows> udp_ = std::make_shared<StackFlows>();
  // From "dns" when "remote-dns-resolve" is on; queries travel through the tunnel.
  std::shared_ptr<resolver::Resolver> resolver_;
  context::ContextPtr runCtx_;
  context::CancelFunc runCancel_;
  sync::Mutex runMutex_;  // serialises opening a tunnel; held across its dial
  // Shared with the hook that clears it when a tunnel ends.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

// Builds the adapter; fails with "failed to decode private key: %v", "failed to parse private
// key: %v", "failed to decode public key: %v", "failed to parse public key: %v", "failed to
// assert public key as ECDSA", "failed to prepare TLS config: %v", the prefix errors, "create
// device: %w", the nameserver errors, and "masque: no \"uri\"/\"sni\" set and the build has no
// default" when the build names no default service.
Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace tessik::outbound
