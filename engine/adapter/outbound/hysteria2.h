#pragma once
// `Hysteria2`: reaches a Hysteria 2 server (HTTP/3 authentication, then QUIC streams for TCP and
// QUIC datagrams for UDP), optionally under Salamander and hopping between server ports.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/options.h"

namespace tessik::outbound {

struct Hysteria2Option {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Ports{};
  std::string HopInterval{};
  std::string Up{};
  std::string Down{};
  std::string Password{};
  std::string Obfs{};
  std::string ObfsPassword{};
  std::string SNI{};
  ECHOptions ECHOpts{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::vector<std::string> ALPN{};
  int CWND = 0;
  std::string BBRProfile{};
  int UdpMTU = 0;
  int InitialStreamReceiveWindow = 0;
  int MaxStreamReceiveWindow = 0;
  int InitialConnectionReceiveWindow = 0;
  int MaxConnectionReceiveWindow = 0;

  static constexpr auto Fields() {
    using S = Hysteria2Option;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port,omitempty"),
        structure::Field<&S::Ports>("ports,omitempty"),
        structure::Field<&S::HopInterval>("hop-interval,omitempty"),
        structure::Field<&S::Up>("up,omitempty"), structure::Field<&S::Down>("down,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::Obfs>("obfs,omitempty"),
        structure::Field<&S::ObfsPassword>("obfs-password,omitempty"),
        structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"), structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"),
        structure::Field<&S::UdpMTU>("udp-mtu,omitempty"),
        structure::Field<&S::InitialStreamReceiveWindow>("initial-stream-receive-window,omitempty"),
        structure::Field<&S::MaxStreamReceiveWindow>("max-stream-receive-window,omitempty"),
        structure::Field<&S::InitialConnectionReceiveWindow>(
            "initial-connection-receive-window,omitempty"),
        structure::Field<&S::MaxConnectionReceiveWindow>(
            "max-connection-receive-window,omitempty"));
  }
};

// What the QUIC adapters' dial function needs; shared so that it does not keep the adapter
// alive.
struct QuicDialState {
  constant::DNSPrefer prefer = constant::DNSPrefer::DualStack;
  std::shared_ptr<constant::Dialer> dialer;
  std::shared_ptr<tls::TlsSettings> tls;
};
// Resolves `address`, opens a UDP socket towards it through the adapter's dialer and dials QUIC
// over it.
Task<Result<std::shared_ptr<quic::Connection>>> DialQuic(std::shared_ptr<QuicDialState> st,
                                                         context::ContextPtr ctx,
                                                         std::string address, quic::Config config);

class Hysteria2 final : public Base {
 public:
  Hysteria2(const BaseParams& params, Hysteria2Option option);
  ~Hysteria2() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // Ends the client with "proxy removed"; a second call does nothing.
  Status Close() override;

  // What construction handed to the client; for the tests.
  const transport::hysteria2::ClientOptions& ClientSettings() const { return clientOptions_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

  Hysteria2Option option_;
  transport::hysteria2::ClientOptions clientOptions_;
  std::shared_ptr<transport::hysteria2::Client> client_;
};

// Fails with "missing obfs password", "unknown obfs type: %s", "invalid port", the port
// range errors, or the TLS settings' and ECH options' errors.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace tessik::outbound
