#pragma once
// ShadowTLS: a real TLS handshake with a third-party server as camouflage, then the proxied
// bytes.
// Version 1: the server relays a TLS 1.2 handshake until both Finished messages have passed,
// then the proxied bytes follow raw.
// Version 2: the server sums everything the real server sent with an HMAC of the password;
// the client's first application data record starts with the 8-byte sum of what it read, and
// the data travels in plain application data records.
// Version 3: the client marks its hello's session ID with an HMAC of the
// password, the server relays the handshake to the real server while tagging that server's
// encrypted records, and after the handshake both sides frame their data as TLS application
// data records, each carrying a 4-byte running HMAC. A client whose hello is not marked, or
// whose first record does not carry the right tag, only ever talks to the real server.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The client side over a dialled stream. Errors of the TLS settings and of the handshake pass
// unchanged; on error the caller closes `conn` (it is given back closed or consumed).
Task<Result<std::unique_ptr<net::Conn>>> NewShadowTLS(context::ContextPtr ctx,
                                                      std::unique_ptr<net::Conn> conn,
                                                      const ShadowTLSOption& option);

// A real TLS server ("host:port") and the proxy that reaches it (empty: the rules decide).
struct HandshakeServer {
  std::string Dest;
  std::string Proxy;
};
// Opens a stream to a handshake server.
using HandshakeDialer =
    std::function<Result<std::unique_ptr<net::Conn>>(const HandshakeServer& server)>;

struct ServiceUser {
  std::string Name;
  std::string Password;
};

enum class WildcardSNI { Off, Authed, All };

struct ServiceConfig {
  int Version = 0;
  std::string Password;
  std::vector<ServiceUser> Users;
  HandshakeServer Handshake;                                // the default
  std::map<std::string, HandshakeServer> HandshakeForName;  // by the hello's server name
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::Off;
  HandshakeDialer Dial;
};

// The server side. Thread-safe; shared by every connection of a listener.
class Service {
 public:
  // "unknown protocol version: N", "missing users", "missing default handshake information".
  static Result<std::shared_ptr<const Service>> New(ServiceConfig config);

  // The authenticated data stream of a client, or null when the connection went to the
  // handshake server (it has ended by then and both streams are closed).
  Task<Result<std::unique_ptr<net::Conn>>> Accept(std::unique_ptr<net::Conn> conn) const;

 private:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  HandshakeServer HandshakeFor(const std::string& serverName, bool authed) const;
  // The handshake server has the client's hello.
  Task<Result<std::unique_ptr<net::Conn>>> AcceptV1(std::unique_ptr<net::Conn> conn,
                                                    std::unique_ptr<net::Conn> server) const;
  Task<Result<std::unique_ptr<net::Conn>>> AcceptV2(std::unique_ptr<net::Conn> conn,
                                                    std::unique_ptr<net::Conn> server) const;
  ServiceConfig config_;
};

// Exposed for the wire tests: the 4-byte HMAC-SHA1 mark written into the last bytes of the
// 32-byte session ID of `hello` (a handshake message: type, length, body), computed with those
// four bytes zero.
std::array<uint8_t, 4> SessionIdMark(const std::string& password, std::span<const uint8_t> hello);

}  // namespace tessik::shadowtls
