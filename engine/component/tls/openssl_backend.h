#pragma once
// The OpenSSL backend of `TlsSettings`: builds an SSL_CTX whose verification, client and
// server certificates, ALPN, versions and hooks follow the record. Transports (plain
// blocking code or Asio's ssl::stream over a native context) include this header; the
// settings header itself stays free of OpenSSL.
//
// Certificate checks run in our own verification callback so that they use the record's
// clock, its roots and its hooks; a failure is kept on the SSL object (HandshakeFailure)
// because OpenSSL itself only reports a generic alert.

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include "common/error.h"
#include "component/tls/settings.h"

namespace tessik::tls::openssl {

struct ContextDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A client context; the context keeps `settings` alive. Fails when the settings ask for
// something this backend cannot do (ECH) or leave the peer unchecked by accident (no
// server name while verification is on).
Result<ContextPtr> NewClientContext(std::shared_ptr<const TlsSettings> settings);
// A server context presenting `Certificates` or what `GetCertificate` picks.
Result<ContextPtr> NewServerContext(std::shared_ptr<const TlsSettings> settings);

// Per-connection client setup from the context's settings: SNI (not for IP literals) and
// the name or address the certificate must carry. Call once on each new client SSL.
Status PrepareClient(SSL* ssl);

// Why our verification or a hook failed this connection's handshake, if it did.
std::optional<Error> HandshakeFailure(const SSL* ssl);

// The connection's state as hooks see it (the SSL is kept alive by ExportKeyingMaterial).
ConnectionState StateOf(SSL* ssl);

}  // namespace tessik::tls::openssl
