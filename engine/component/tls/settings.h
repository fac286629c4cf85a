#pragma once
// `TlsSettings`: the one settings record of the engine's TLS clients and servers. It is
// library-neutral: the OpenSSL backend (openssl_backend.h) builds an SSL_CTX from it, and
// the browser-like client consumes the same record. Callers fill what they need; every
// hook is optional. A record is usually made for one connection (ECH and the certificate
// store complete it in place), so it needs no lock of its own; once handed to a backend it
// is read-only and may be read from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/certificate.h"

namespace tessik::tls {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Named groups (TLS supported_groups code points).
inline constexpr uint16_t CurveP256 = 23;
inline constexpr uint16_t CurveP384 = 24;
inline constexpr uint16_t CurveP521 = 25;
inline constexpr uint16_t X25519 = 29;
inline constexpr uint16_t X25519MLKEM768 = 0x11EC;

using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

// Modes of a server's client-certificate request.
enum class ClientAuthType : int {
  NoClientCert = 0,
  RequestClientCert = 1,           // ask; none required, none verified
  RequireAnyClientCert = 2,        // require; not verified
  VerifyClientCertIfGiven = 3,     // verify when one is sent
  RequireAndVerifyClientCert = 4,  // require and verify
};

enum class RenegotiationSupport : int { Never = 0, OnceAsClient = 1, FreelyAsClient = 2 };

// The state of a connection as hooks and callers see it. A backend fills what it knows at
// the time it calls a hook; fields it cannot know stay empty.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = true;
  std::string ServerName;
  std::vector<Certificate> PeerCertificates;             // leaf first
  std::vector<std::vector<Certificate>> VerifiedChains;  // leaf first, root last
  std::vector<std::vector<uint8_t>> SignedCertificateTimestamps;
  std::vector<uint8_t> OCSPResponse;
  std::vector<uint8_t> TLSUnique;
  bool ECHAccepted = false;
  // Exports keying material (label, context or none, length); empty when not available.
  std::function<Result<std::vector<uint8_t>>(
      std::string_view label, std::optional<std::span<const uint8_t>> context, size_t length)>
      ExportKeyingMaterial;
};

// What a client-certificate callback learns of the server's request.
struct CertificateRequestInfo {
  std::vector<std::vector<uint8_t>> AcceptableCAs;  // DER distinguished names
  std::vector<uint16_t> SignatureSchemes;
  uint16_t Version = 0;
};

// What a server's certificate and ECH-key callbacks learn of the client hello.
struct ClientHelloInfo {
  std::vector<uint16_t> CipherSuites;
  std::string ServerName;
  std::vector<uint16_t> SupportedCurves;
  std::vector<uint8_t> SupportedPoints;
  std::vector<uint16_t> SignatureSchemes;
  std::vector<std::string> SupportedProtos;
  std::vector<uint16_t> SupportedVersions;
  std::vector<uint16_t> Extensions;
};

// One ECH key of a server: the encoded ECHConfig and its HPKE private key.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;
  std::vector<uint8_t> PrivateKey;
  bool SendAsRetry = false;
};

using KeyPairPtr = std::shared_ptr<const KeyPair>;
using EchKeyList = std::shared_ptr<const std::vector<EncryptedClientHelloKey>>;

struct TlsSettings {
  // Source of randomness for clients that draw their own (hello randoms, key shares);
  // empty: the library's generator.
  std::function<void(std::span<uint8_t>)> Rand;
  // The time every certificate check of a handshake uses; empty means the system time.
  // The certificate store sets the NTP-corrected clock here.
  ClockFunc Clock = [] { return std::chrono::system_clock::now(); };

  // Server: certificates to present. Client: presented when the server asks and no
  // GetClientCertificate is set.
  std::vector<KeyPairPtr> Certificates;
  // Server: picks a certificate for a client hello; takes precedence over Certificates.
  std::function<Result<KeyPairPtr>(const ClientHelloInfo&)> GetCertificate;
  // Client: gives the pair to send when the server asks; a null pair sends none.
  std::function<Result<KeyPairPtr>(const CertificateRequestInfo&)> GetClientCertificate;

  // Called after the ordinary verification (also when it is skipped) with the peer's raw
  // certificates (leaf first) and the verified chains.
  std::function<Status(const std::vector<std::vector<uint8_t>>& rawCerts,
                       const std::vector<std::vector<Certificate>>& verifiedChains)>
      VerifyPeerCertificate;
  // Called on every full handshake after certificate checks, also with InsecureSkipVerify.
  std::function<Status(const ConnectionState&)> VerifyConnection;

  // Trusted roots; none means the operating system's roots.
  std::shared_ptr<CertPool> RootCAs;
  // Server: roots for client certificates; none means the operating system's roots.
  std::shared_ptr<CertPool> ClientCAs;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;

  std::vector<std::string> NextProtos;  // ALPN, in preference order
  std::string ServerName;               // SNI and the name the certificate must carry

  bool InsecureSkipVerify = false;
  bool SessionTicketsDisabled = false;
  RenegotiationSupport Renegotiation = RenegotiationSupport::Never;

  std::vector<uint16_t> CipherSuites;  // TLS 1.2 suites by code point; empty: defaults
  uint16_t MinVersion = 0;             // 0: unset (TLS 1.2 for clients)
  uint16_t MaxVersion = 0;             // 0: unset (TLS 1.3)
  std::vector<uint16_t> CurvePreferences;

  // Receives NSS key-log lines (without line break) for debugging captures.
  std::function<void(std::string_view line)> KeyLogWriter;

  // Client: the ECH config list to encrypt the inner hello with.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  // Client: checks the server's retry configs when it rejects ECH.
  std::function<Status(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
  // Server: ECH keys, fixed or per client hello (the callback wins when set).
  std::vector<EncryptedClientHelloKey> EncryptedClientHelloKeys;
  std::function<Result<EchKeyList>(const ClientHelloInfo&)> GetEncryptedClientHelloKeys;

  // The clock's time, or the system time when no clock is set.
  std::chrono::system_clock::time_point Now() const {
    return Clock ? Clock() : std::chrono::system_clock::now();
  }
};

}  // namespace tessik::tls
