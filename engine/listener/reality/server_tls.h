#pragma once
// The common TLS setup of the inbound servers: a certificate and key from text or watched
// files, the client-certificate policy, ECH keys, and the REALITY settings of the servers that
// allow them.

#include <memory>

#include "common/error.h"
#include "common/runtime.h"
#include "component/tls/tls_conn.h"
#include "constant/adapters.h"
#include "listener/config/config.h"

namespace tessik::listener::reality {

struct ServerSettings;

struct ServerTLS {
  // The server context; none: the server stays plain (or REALITY).
  std::shared_ptr<const tls::TlsContext> context;
  // REALITY's settings when it is on (Accept in listener/reality/server.h).
  std::shared_ptr<const ServerSettings> reality;
  // With ECH keys the engine's own server role answers (OpenSSL has no ECH server here): its
  // settings, in place of `context`.
  std::shared_ptr<const tls::TlsSettings> engine;

  bool Secured() const { return context || reality || engine; }
};

// The server for TLS settings already filled (certificate, client authentication, ALPN, ECH
// keys): the engine's server role when they carry ECH keys, which refuses a client-certificate
// policy (that role asks for no certificate), else OpenSSL.
Result<ServerTLS> ServerTLSFor(std::shared_ptr<tls::TlsSettings> settings);

// The server side of `tls` on an accepted connection, its handshake done; a failed handshake
// closes the connection. REALITY's relayed clients end here too (ErrRelayed()).
Task<Result<std::unique_ptr<net::Conn>>> AcceptTLS(const ServerTLS& tls,
                                                   std::unique_ptr<net::Conn> conn);

// Builds the server side of TLS from a server entry's keys. A stream server gets TLS only with
// both "certificate" and "private-key"; exactly one of them fails ("certificate and private-key
// must be set together") rather than leaving the server silently plain. A QUIC server always
// has a certificate (a random self-signed one when both are empty) and TLS 1.3 at least.
// REALITY (allowed servers, a non-empty "private-key" in "reality-config") takes the place of a
// certificate.
Result<ServerTLS> SetupServerTLS(const config::TLSOptions& options,
                                 std::shared_ptr<constant::Tunnel> tunnel, bool allowReality,
                                 bool quic);

// The TLS settings of a QUIC server from a server entry's keys, as SetupServerTLS builds them
// for QUIC (no REALITY): TLS 1.3, a certificate, the client-certificate policy, ECH keys, and
// the entry's ALPN list when it has one.
Result<std::shared_ptr<tls::TlsSettings>> QuicServerSettings(const config::TLSOptions& options);

// Checks the REALITY settings as building them would: the private key (unpadded URL-safe Base64
// of 32 bytes: "decode private key: %w", "invalid private key") and the short ids ("invalid
// short_id[%d]: %s", "decode short_id[%d] '%s': %w").
Status CheckRealityConfig(const config::RealityConfig& config);

}  // namespace tessik::listener::reality
