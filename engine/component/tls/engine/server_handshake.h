#pragma once
// The server role of the engine's TLS 1.3 handshake, over the same sink as the client: the
// listeners that need more than OpenSSL offers (the hybrid post-quantum group, encrypted
// client hello, a certificate chosen from the raw client hello as the camouflaged handshake
// does) run it. TLS 1.2 clients are refused; HelloRetryRequest is not sent (a client without a
// usable key share fails).
//
// One object per connection, used from one thread at a time.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/error.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

// The session tickets of a server (RFC 8446, section 4.6.1): sealed under a key of their own,
// so the server keeps nothing per ticket until one comes back. Each ticket is redeemed once
// (section 8.1): the early data of a ticket seen before is refused, so a replayed flight
// reopens nothing. Thread-safe: one set serves every connection of a listener.
class SessionTickets {
 public:
  struct Contents {
    uint16_t suite = 0;
    std::vector<uint8_t> psk;
    std::string alpn;
    // What early data under this ticket relies on (QUIC: the server's limits).
    std::vector<uint8_t> earlyDataContext;
    bool earlyData = false;
    uint32_t ageAdd = 0;
    std::chrono::system_clock::time_point issued{};
    std::array<uint8_t, 16> id{};
  };

  // `now` replaces the system clock (tests).
  explicit SessionTickets(std::chrono::seconds lifetime = std::chrono::hours(24),
                          size_t maxRedeemed = 100'000,
                          std::function<std::chrono::system_clock::time_point()> now = {});
  std::vector<uint8_t> Seal(const Contents& contents) const;
  // The contents of a ticket of ours that has not expired.
  std::optional<Contents> Open(std::span<const uint8_t> ticket) const;
  // True the first time a ticket is redeemed. Redeemed tickets are remembered until they
  // expire; with `maxRedeemed` remembered, every further one counts as seen.
  bool Redeem(const Contents& contents);
  std::chrono::seconds Lifetime() const { return lifetime_; }
  std::chrono::system_clock::time_point Now() const;

 private:
  std::array<uint8_t, 32> key_{};
  std::chrono::seconds lifetime_;
  size_t maxRedeemed_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;  // guards the two below
  std::unordered_set<std::string> redeemed_;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> expiries_;
};

struct ServerOptions {
  // Certificates (or GetCertificate), NextProtos, EncryptedClientHelloKeys, KeyLogWriter.
  std::shared_ptr<const TlsSettings> settings{};
  // Sees the client hello (the inner one when ECH was accepted) before the answer; a pair it
  // gives replaces the settings' certificate.
  std::function<Result<KeyPairPtr>(const ParsedClientHello&)> selectCertificate{};
  // Groups in the server's order of preference.
  std::vector<uint16_t> groups = {X25519MLKEM768, X25519, CurveP256, CurveP384};
  // Sign with the key's own scheme when the client offers none that fits (the camouflaged
  // handshake's Ed25519 proof certificate against browsers that do not list Ed25519).
  bool signWhateverOffered = false;
  // Compress the certificate with the first algorithm the client offers that is listed here.
  std::vector<uint16_t> certCompression{};
  // QUIC (RFC 9001): the server's transport parameters for its encrypted extensions. When set,
  // the client's parameters and an agreed application protocol are required, and the client's
  // parameters are given in Negotiated::quicTransportParameters.
  std::optional<std::vector<uint8_t>> quicTransportParameters{};
  // Issue a ticket after each handshake and resume the sessions of returning tickets.
  std::shared_ptr<SessionTickets> tickets{};
  // QUIC only: accept the early data (0-RTT) of a fresh ticket issued under the same
  // `earlyDataContext`; tickets then allow early data.
  bool allowEarlyData = false;
  std::vector<uint8_t> earlyDataContext{};
  // Set: ask every client for a certificate (CertificateRequest; not on resumption, where a
  // ticket already names the client) and judge the chain it proved with its CertificateVerify
  // (DER, leaf first): none accepts it, an alert refuses the handshake with that alert. A
  // client that sends no certificate is refused with certificate_required. Unset: no request.
  std::function<std::optional<uint8_t>(const std::vector<std::vector<uint8_t>>& chain)>
      checkClientCertificate{};
};

class ServerHandshake final : public Handshaker {
 public:
  ServerHandshake(ServerOptions options, HandshakeSink& sink);
  ~ServerHandshake() override;

  Status Receive(Level level, std::span<const uint8_t> bytes) override;
  bool Complete() const override;
  std::optional<uint8_t> Alert() const override;
  const Negotiated& Result() const override;
  tessik::Result<std::vector<uint8_t>> ExportKeyingMaterial(
      std::string_view label, std::optional<std::span<const uint8_t>> context,
      size_t length) const override;
  // The client hello the handshake answered (inner when ECH was accepted).
  const ParsedClientHello* ClientHello() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Decrypts the inner hello of an outer client hello with the server's ECH keys; none when the
// hello has no ECH extension or no key opens it (the server then answers the outer hello).
// Fails when the extension or a decrypted inner hello is malformed (the peer must be sent
// illegal_parameter).
Result<std::optional<ParsedClientHello>> DecryptClientHelloInner(
    const ParsedClientHello& outer, std::span<const EncryptedClientHelloKey> keys);

// The ECH acceptance signal of a server hello (RFC 9849): the last 8 bytes of its random,
// from the inner hello's random and the transcript of the inner hello and the server hello
// (with those 8 bytes zeroed).
std::vector<uint8_t> EchAcceptConfirmation(HashKind hash, std::span<const uint8_t> innerRandom,
                                           std::span<const uint8_t> innerHello,
                                           std::span<const uint8_t> serverHelloZeroed);

}  // namespace tessik::tls::engine
