#pragma once
// The server role of the engine's TLS 1.3 handshake, over the same sink as the client: the
// listeners that need more than OpenSSL offers (the hybrid post-quantum group, encrypted
// client hello, a certificate chosen from the raw client hello as the camouflaged handshake
// does) run it. TLS 1.2 clients are refused; HelloRetryRequest is not sent (a client without a
// usable key share fails).
//
// One object per connection, used from one thread at a time.

#include <functional>
#include <memory>

#include "common/error.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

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
