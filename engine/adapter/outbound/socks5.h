#pragma once
// `Socks5`: reaches destinations through a SOCKS5 server, optionally with a user name and
// password and optionally with TLS around the control connection. Streams use CONNECT;
// datagrams use a UDP association, whose datagrams are taken only from the relay address the
// server named.

#include <memory>
#include <string>

#include "adapter/outbound/handshake_proxy.h"

namespace tessik::tls {
class TlsContext;
}

namespace tessik::outbound {

struct Socks5Option {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UserName{};
  std::string Password{};
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};

  static constexpr auto Fields() {
    using S = Socks5Option;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UserName>("username,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::TLS>("tls,omitempty"), structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"));
  }
};

class Socks5 final : public HandshakeProxy {
 public:
  Socks5(const BaseParams& params, Socks5Option option,
         std::shared_ptr<const tls::TlsContext> tlsContext);

  // A UDP association. The "udp" key is not consulted here: it only sets SupportUDP.
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;

 private:
  // The CONNECT handshake.
  Task<Result<std::unique_ptr<net::Conn>>> Handshake(context::ContextPtr ctx,
                                                     std::unique_ptr<net::Conn> c,
                                                     MetadataPtr metadata) override;

  Socks5Option option_;
};

// Fails with the TLS settings' error (a bad fingerprint, an unreadable certificate or key).
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace tessik::outbound
