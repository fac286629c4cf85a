#pragma once
// `Http`: reaches a destination through an HTTP proxy with the CONNECT method, optionally over
// TLS, with optional Basic authentication and extra request headers. Streams only.

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/handshake_proxy.h"

namespace tessik::tls {
class TlsContext;
}

namespace tessik::outbound {

struct HttpOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UserName{};
  std::string Password{};
  bool TLS = false;
  std::string SNI{};
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::map<std::string, std::string> Headers{};

  static constexpr auto Fields() {
    using S = HttpOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UserName>("username,omitempty"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::TLS>("tls,omitempty"), structure::Field<&S::SNI>("sni,omitempty"),
        structure::Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        structure::Field<&S::Fingerprint>("fingerprint,omitempty"),
        structure::Field<&S::Certificate>("certificate,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::Headers>("headers,omitempty"));
  }
};

// The user agent of the CONNECT request unless "headers" names one.
inline constexpr std::string_view kHttpUserAgent = "http-client/1.1";

class Http final : public HandshakeProxy {
 public:
  Http(const BaseParams& params, HttpOption option,
       std::shared_ptr<const tls::TlsContext> tlsContext);

 private:
  // The CONNECT exchange.
  Task<Result<std::unique_ptr<net::Conn>>> Handshake(context::ContextPtr ctx,
                                                     std::unique_ptr<net::Conn> c,
                                                     MetadataPtr metadata) override;

  HttpOption option_;
};

// Fails with the TLS settings' error (a bad fingerprint, an unreadable certificate or key).
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace tessik::outbound
