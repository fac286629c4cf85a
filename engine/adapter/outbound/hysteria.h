#pragma once
// `Hysteria`: reaches a Hysteria version 1 server over one shared QUIC connection, sending at
// the announced rate with Brutal; the QUIC packets may be XPlus-obfuscated, disguised as
// "wechat-video" and spread over a list of server ports.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/hysteria/core/client.h"

namespace tessik::outbound {

struct HysteriaOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Ports{};
  std::string Protocol{};
  std::string ObfsProtocol{};
  std::string Up{};
  int UpSpeed = 0;
  std::string Down{};
  int DownSpeed = 0;
  std::string Auth{};
  std::string AuthString{};
  std::string Obfs{};
  std::string SNI{};
  ECHOptions ECHOpts{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::vector<std::string> ALPN{};
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;

  // The upload and download rates in bytes per second; a zero rate fails with
  // "invaild upload speed: <up>" or "invaild download speed: <down>".
  Result<std::pair<uint64_t, uint64_t>> Speed() const;

  static constexpr auto Fields() {
    using S = HysteriaOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port,omitempty"),
        structure::Field<&S::Ports>("ports,omitempty"),
        structure::Field<&S::Protocol>("protocol,omitempty"),
        structure::Field<&S::ObfsProtocol>("obfs-protocol,omitempty"),
        structure::Field<&S::Up>("up"), structure::Field<&S::UpSpeed>("up-speed,omitempty"),
        structure::Field<&S::Down>("down"), structure::Field<&S::DownSpeed>("down-speed,omitempty"),
        structure::Field<&S::Auth>("auth,omitempty"),
        structure::Field<&S::AuthString>("auth-str,omitempty"),
        structure::Field<&S::Obfs>("obfs,omitempty"), structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::ECHOpts>("ech-opts,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::ALPN>("alpn,omitempty"),
        structure::Field<&S::ReceiveWindowConn>("recv-window-conn,omitempty"),
        structure::Field<&S::ReceiveWindow>("recv-window,omitempty"),
        structure::Field<&S::DisableMTUDiscovery>("disable-mtu-discovery,omitempty"),
        structure::Field<&S::FastOpen>("fast-open,omitempty"),
        structure::Field<&S::HopInterval>("hop-interval,omitempty"));
  }
};

class Hysteria final : public Base {
 public:
  Hysteria(const BaseParams& params, HysteriaOption option);
  ~Hysteria() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  Status Close() override;

  // What construction handed to the client; for the tests.
  const transport::hysteria::core::ClientOptions& ClientSettings() const { return clientOptions_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

  HysteriaOption option_;
  transport::hysteria::core::ClientOptions clientOptions_;
  std::shared_ptr<transport::hysteria::core::Client> client_;
};

// Fails on a zero rate, an "auth" that is not Base64, a bad port list or hop interval, or the
// TLS settings' and ECH options' errors.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace tessik::outbound
