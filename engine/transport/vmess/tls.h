#pragma once
// The TLS client stream of the V2Ray-family transports: `StreamTLSConn` turns a stream to a
// proxy server into a TLS connection, with the standard client, a client whose hello imitates
// a browser (a client fingerprint), or the REALITY client, as the settings say.
//
// `TLSConfig` is filled once per adapter and then only read, by any number of dials on any
// workers at once. The standard settings and the TLS context are built from it on the first
// dial and reused by every later one; a copy of the record starts without them. Fields changed
// after the first dial are not seen.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::ech {
struct Config;
}
namespace tessik::tls {
class TlsContext;
struct RealityConfig;
}  // namespace tessik::tls

namespace tessik::vmess {

struct TLSConfig {
  std::string Host;  // SNI and the name the certificate must carry
  bool SkipCertVerify = false;
  std::string FingerPrint;  // certificate pin: hex SHA-256 of a chain certificate
  std::string Certificate;  // client certificate (PEM or a file path)
  std::string PrivateKey;
  std::string ClientFingerprint;  // "" the engine-wide setting, "none" the standard client
  std::vector<std::string> NextProtos;
  std::shared_ptr<const ech::Config> ECH;
  std::shared_ptr<const tls::RealityConfig> Reality;

  TLSConfig();
  ~TLSConfig();
  TLSConfig(const TLSConfig& other);
  TLSConfig& operator=(const TLSConfig& other);

  // The settings as a standard TLS client's, completed by the trust store (NTP clock, roots,
  // pin, client certificate). A new record on every call.
  Result<std::shared_ptr<tls::TlsSettings>> ToStdConfig() const;

  struct Built;
  // The settings and context of the standard client, built once.
  Result<std::shared_ptr<const Built>> BuildOnce() const;

 private:
  mutable std::mutex mu_;  // guards built_; taken only to read or store it
  mutable std::shared_ptr<const Built> built_;
};

// "REALITY is built on the fingerprinting TLS client, set a client-fingerprint"
const Error& ErrRealityNeedsFingerprint();

// Runs the TLS client handshake on `conn` under `ctx` and returns the TLS connection. The
// stream is consumed: on failure it has been closed. Errors of the trust store (pin, client
// key pair), of ECH and of the handshake pass unchanged.
Task<Result<std::unique_ptr<net::Conn>>> StreamTLSConn(context::ContextPtr ctx,
                                                       std::unique_ptr<net::Conn> conn,
                                                       const TLSConfig& config);

}  // namespace tessik::vmess
