#pragma once
// The TLS handshake as a message-level state machine, free of I/O and of the record layer.
//
// A handshake object consumes handshake bytes per encryption level and produces, through a
// `HandshakeSink`, handshake messages per level and the traffic secrets of each level. The
// record layer of a TLS stream (conn.h) is one sink: it frames messages into records and
// turns secrets into record keys. QUIC is the other intended sink: it carries the same
// messages in CRYPTO frames of its Initial, Handshake and 1-RTT packet spaces and derives its
// packet protection from the same secrets ("quic key", "quic iv", "quic hp"); nothing here
// writes a record, a ChangeCipherSpec (the compatibility record is a sink call that QUIC
// ignores) or an alert (the failing call leaves the alert to send in `Alert()`).
//
// The server role (the camouflaged and ECH listeners) is a second state machine over the same
// sink, key schedule and messages; see server_handshake.h.
//
// A handshake object belongs to one connection and is used from one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

enum class Level : uint8_t { Initial = 0, EarlyData = 1, Handshake = 2, Application = 3 };

// Alert descriptions the handshake reports.
namespace alert {
inline constexpr uint8_t CloseNotify = 0;
inline constexpr uint8_t UnexpectedMessage = 10;
inline constexpr uint8_t BadRecordMac = 20;
inline constexpr uint8_t RecordOverflow = 22;
inline constexpr uint8_t HandshakeFailure = 40;
inline constexpr uint8_t BadCertificate = 42;
inline constexpr uint8_t CertificateExpired = 45;
inline constexpr uint8_t CertificateUnknown = 46;
inline constexpr uint8_t IllegalParameter = 47;
inline constexpr uint8_t UnknownCA = 48;
inline constexpr uint8_t AccessDenied = 49;
inline constexpr uint8_t DecodeError = 50;
inline constexpr uint8_t DecryptError = 51;
inline constexpr uint8_t ProtocolVersion = 70;
inline constexpr uint8_t InternalError = 80;
inline constexpr uint8_t MissingExtension = 109;
inline constexpr uint8_t UnsupportedExtension = 110;
inline constexpr uint8_t CertificateRequired = 116;
inline constexpr uint8_t NoApplicationProtocol = 120;
}  // namespace alert

// The cipher suites the engine implements.
inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca9;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca8;

class HandshakeSink {
 public:
  virtual ~HandshakeSink() = default;
  // One complete handshake message to send at `level`.
  virtual Status WriteMessage(Level level, std::span<const uint8_t> message) = 0;
  // TLS 1.3 traffic secrets; the level's keys follow from the suite's hash and AEAD.
  virtual Status SetReadSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) = 0;
  virtual Status SetWriteSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) = 0;
  // The middlebox-compatibility ChangeCipherSpec of TLS 1.3 (QUIC ignores it), and the real
  // one of TLS 1.2, which precedes the keys given with SetKeys12.
  virtual Status WriteChangeCipherSpec() = 0;
  // TLS 1.2 record keys of one direction (key and the implicit part of the nonce).
  virtual Status SetKeys12(bool write, uint16_t suite, std::span<const uint8_t> key,
                           std::span<const uint8_t> iv) = 0;
};

// A resumable session from a NewSessionTicket.
struct ClientSession {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  std::vector<uint8_t> ticket;
  std::vector<uint8_t> secret;  // the PSK derived from the resumption secret
  uint32_t ageAdd = 0;
  std::chrono::system_clock::time_point receivedAt{};
  std::chrono::seconds lifetime{};
  std::string alpn;
  std::vector<Certificate> peerCertificates;
  // The most early data the server takes under this ticket (QUIC: 0xffffffff); 0: none.
  uint32_t maxEarlyData = 0;
  // QUIC: the server's transport parameters, which early data is sent within.
  std::vector<uint8_t> quicTransportParameters;
};

// Sessions by server name. Implementations are called from any worker and must lock.
class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  virtual std::shared_ptr<const ClientSession> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, std::shared_ptr<const ClientSession> session) = 0;
};
// An LRU cache of `capacity` sessions.
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity);

// What the handshake agreed on.
struct Negotiated {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  uint16_t selectedGroup = 0;  // the key-share group of the server hello
  std::string alpn;
  bool didResume = false;
  // Early data (0-RTT): the client offered it, and the server took it.
  bool earlyDataOffered = false;
  bool earlyDataAccepted = false;
  bool echAccepted = false;
  bool helloRetried = false;
  std::vector<Certificate> peerCertificates;
  std::vector<std::vector<Certificate>> verifiedChains;
  std::vector<std::vector<uint8_t>> signedCertificateTimestamps;
  std::vector<uint8_t> ocspResponse;
  std::vector<uint8_t> tlsUnique;  // TLS 1.2 only
  uint16_t peerRecordSizeLimit = 0;
  std::vector<uint8_t> echRetryConfigs;
  // QUIC: the peer's quic_transport_parameters, as sent.
  std::vector<uint8_t> quicTransportParameters;
};

// What the client handshake needs beyond the settings.
struct ClientOptions {
  std::shared_ptr<const TlsSettings> settings{};
  std::shared_ptr<ClientSessionCache> sessionCache{};
  // The key of new tickets in the cache; empty: the server name.
  std::string sessionKey{};
  // The application settings (ALPS) to send for the agreed protocol, when the server asks.
  std::vector<uint8_t> applicationSettings{};
  // Signature schemes accepted in the server's CertificateVerify beyond those the hello
  // offers: the camouflaged handshake's server signs with Ed25519 whatever the browser lists.
  std::vector<uint16_t> extraVerifySchemes{};
  // Receives the state for VerifyConnection-style hooks; set by the connection.
  std::function<ConnectionState(const Negotiated&)> stateOf{};
};

// What the record layer drives: either role's handshake.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  // Handshake bytes received at `level`; they may hold part of a message or several.
  virtual Status Receive(Level level, std::span<const uint8_t> bytes) = 0;
  virtual bool Complete() const = 0;
  // The alert that the last failure calls for.
  virtual std::optional<uint8_t> Alert() const = 0;
  virtual const Negotiated& Result() const = 0;
  virtual tessik::Result<std::vector<uint8_t>> ExportKeyingMaterial(
      std::string_view label, std::optional<std::span<const uint8_t>> context,
      size_t length) const = 0;
};

class ClientHandshake final : public Handshaker {
 public:
  ClientHandshake(ClientOptions options, HandshakeSink& sink);
  ~ClientHandshake() override;
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // Sends the hello as it stands in `hello` (raw bytes included); keeps a reference to it
  // for a second hello after a retry request.
  Status Start(ClientHelloState& hello, const HelloContext& context);
  // Handshake bytes received at `level`; they may hold part of a message or several.
  Status Receive(Level level, std::span<const uint8_t> bytes);
  // True once the client Finished was written.
  bool Complete() const;
  // The alert that the last failure calls for.
  std::optional<uint8_t> Alert() const;
  const Negotiated& Result() const;
  // RFC 8446 section 7.5 exporter (TLS 1.3) or RFC 5705 (TLS 1.2).
  tessik::Result<std::vector<uint8_t>> ExportKeyingMaterial(
      std::string_view label, std::optional<std::span<const uint8_t>> context, size_t length) const;
  // The next write secret after the peer asked for a key update (TLS 1.3).
  bool WantsKeyUpdate() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Puts the session's ticket into the hello's pre_shared_key extension (moved to the end) and
// writes its binder. `priorMessages` are the transcript's messages before this hello (the
// first hello's hash and the retry request, after a retry). A hello that also carries the
// early_data extension sends early data under the session once started.
Status BindPsk(ClientHelloState& hello, const ClientSession& session,
               std::span<const uint8_t> priorMessages, std::chrono::system_clock::time_point now,
               const HelloContext& context);

// Helpers shared with the server role and the record layer.
struct SuiteParams {
  uint16_t id = 0;
  uint8_t aead = 0;  // AeadKind
  uint8_t hash = 0;  // HashKind
  bool tls13 = false;
  bool ecdsa = false;  // TLS 1.2: certificate type
};
std::optional<SuiteParams> LookupSuite(uint16_t id);

}  // namespace tessik::tls::engine
