#pragma once
// `Tuic`: reaches a TUIC server over QUIC, in version 4 (a token) or version 5 (a UUID and a
// password), and carries streams and UDP either as TUIC packets (datagrams or unidirectional
// streams) or as UDP over TCP inside one TUIC stream.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "component/quic/quic.h"

namespace tessik::tuic {
class PoolClient;
}

namespace tessik::outbound {

struct TuicOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Token{};
  std::string UUID{};
  std::string Password{};
  std::string Ip{};
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN{};
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode{};
  std::string CongestionController{};
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI{};
  ECHOptions ECHOpts{};
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;

  static constexpr auto Fields() {
    using S = TuicOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Token>("token,omitempty"),
        structure::Field<&S::UUID>("uuid,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::Ip>("ip,omitempty"),
        structure::Field<&S::HeartbeatInterval>("heartbeat-interval,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::ReduceRtt>("reduce-rtt,omitempty"),
        structure::Field<&S::RequestTimeout>("request-timeout,omitempty"),
        structure::Field<&S::UdpRelayMode>("udp-relay-mode,omitempty"),
        structure::Field<&S::CongestionController>("congestion-controller,omitempty"),
        structure::Field<&S::DisableSni>("disable-sni,omitempty"),
        structure::Field<&S::MaxUdpRelayPacketSize>("max-udp-relay-packet-size,omitempty"),
        structure::Field<&S::FastOpen>("fast-open,omitempty"),
        structure::Field<&S::MaxOpenStreams>("max-open-streams,omitempty"),
        structure::Field<&S::CWND>("cwnd,omitempty"),
        structure::Field<&S::BBRProfile>("bbr-profile,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ReceiveWindowConn>("recv-window-conn,omitempty"),
        structure::Field<&S::ReceiveWindow>("recv-window,omitempty"),
        structure::Field<&S::DisableMTUDiscovery>("disable-mtu-discovery,omitempty"),
        structure::Field<&S::MaxDatagramFrameSize>("max-datagram-frame-size,omitempty"),
        structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::UDPOverStream>("udp-over-stream,omitempty"),
        structure::Field<&S::UDPOverStreamVersion>("udp-over-stream-version,omitempty"));
  }
};

class Tuic final : public Base {
 public:
  Tuic(const BaseParams& params, TuicOption option);
  ~Tuic() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;

  // What construction made of the settings; for the tests.
  struct Derived {
    bool v4 = false;
    size_t maxDatagramFrameSize = 0;
    size_t maxUdpRelayPacketSize = 0;  // handed to the client
    int64_t maxOpenStreams = 0;        // the client's limit
    quic::Config quic;
    std::chrono::milliseconds requestTimeout{0};
    bool quicRelay = false;
  };
  const Derived& Settings() const { return derived_; }
  const TuicOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
  Task<Result<std::unique_ptr<net::Conn>>> dialStream(context::ContextPtr ctx,
                                                      MetadataPtr metadata);

  TuicOption option_;
  Derived derived_;
  std::shared_ptr<tuic::PoolClient> client_;
};

// Fails with the TLS settings' error, the ECH options' error, or "tuic %s unknown udp over
// stream protocol version: %d".
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace tessik::outbound
