#pragma once
// The client handshake's state, shared by its TLS 1.3 and TLS 1.2 halves.

#include <map>

#include "component/tls/engine/handshake.h"
#include "component/tls/engine/handshake_internal.h"

namespace tessik::tls::engine {

// ---------------------------------------------------------------- state

enum class ClientState : uint8_t {
  Start,
  WaitServerHello,
  WaitEncryptedExtensions,
  WaitCertificateOrRequest,
  WaitCertificate,
  WaitCertificateVerify,
  WaitFinished,
  // TLS 1.2
  WaitCertificate12,
  WaitServerKeyExchange12,
  WaitServerHelloDone12,
  WaitNewSessionTicket12,
  WaitFinished12,
  Connected,
  Failed,
};

struct ClientHandshake::Impl {
  Impl(ClientOptions o, HandshakeSink& s) : options(std::move(o)), sink(s) {}

  ClientOptions options;
  HandshakeSink& sink;
  const TlsSettings& settings() const { return *options.settings; }

  ClientHelloState* hello = nullptr;
  HelloContext context;
  ClientState state = ClientState::Start;
  std::optional<uint8_t> alertToSend;
  Negotiated result;

  // What the first hello offered (the spec may be edited before Start, never after).
  std::vector<uint16_t> offeredSuites;
  std::vector<uint16_t> offeredGroups;
  std::vector<uint16_t> offeredSignatureSchemes;
  std::vector<uint16_t> offeredCompression;
  std::vector<uint16_t> offeredExtensions;
  std::vector<std::string> offeredProtocols;
  std::array<uint8_t, 32> sentRandom{};
  std::vector<uint8_t> sentSessionId;
  bool offeredTLS13 = false;
  bool offeredTLS12 = false;
  bool compatSent = false;

  // Bytes of a message split across records.
  std::vector<uint8_t> pending;
  Level pendingLevel = Level::Initial;

  // Transcript: buffered until the suite (and so the hash) is known.
  std::vector<uint8_t> transcriptBuffer;
  std::optional<Transcript> transcript;
  SuiteParams suite{};
  HashKind hash = HashKind::SHA256;

  std::vector<uint8_t> handshakeSecret;
  std::vector<uint8_t> clientHandshakeTraffic;
  std::vector<uint8_t> serverHandshakeTraffic;
  std::vector<uint8_t> masterSecret;
  std::vector<uint8_t> clientAppTraffic;
  std::vector<uint8_t> serverAppTraffic;
  std::vector<uint8_t> exporterSecret;
  std::vector<uint8_t> resumptionSecret;
  std::shared_ptr<const ClientSession> offeredSession;
  std::vector<uint8_t> retryMessages;  // the first hello's hash and the retry request

  std::string verifyName;  // the name the certificate must carry
  bool certificateRequested = false;
  std::vector<uint8_t> certificateRequestContext;
  std::vector<uint16_t> requestedSchemes;
  KeyPairPtr clientCertificatePair;
  bool serverAskedAlps = false;
  bool usingPsk = false;

  // TLS 1.2 state (client_handshake12.cpp).
  Handshake12 tls12;

  Status Failure(uint8_t alertCode, Error err) {
    alertToSend = alertCode;
    state = ClientState::Failed;
    return Fail(std::move(err));
  }
  Status Failure(uint8_t alertCode, std::string text) {
    return Failure(alertCode, Error::New(std::move(text)));
  }

  void AddTranscript(std::span<const uint8_t> message) {
    if (transcript) {
      transcript->Update(message);
    } else {
      transcriptBuffer.insert(transcriptBuffer.end(), message.begin(), message.end());
    }
  }
  std::vector<uint8_t> TranscriptHash() const { return transcript->Sum(); }

  Status Send(Level level, std::span<const uint8_t> message) {
    AddTranscript(message);
    return sink.WriteMessage(level, message);
  }

  Status Start(ClientHelloState& h, const HelloContext& ctx);
  Status Receive(Level level, std::span<const uint8_t> bytes);
  Status HandleMessage(Level level, uint8_t type, std::span<const uint8_t> message);
  Status HandleServerHello(std::span<const uint8_t> message, std::span<const uint8_t> body);
  Status HandleHelloRetryRequest(std::span<const uint8_t> message, uint16_t suiteId,
                                 const std::map<uint16_t, std::span<const uint8_t>>& exts);
  Status HandleEncryptedExtensions(std::span<const uint8_t> body);
  Status HandleCertificateRequest(std::span<const uint8_t> body);
  Status HandleCertificate(std::span<const uint8_t> body, bool tls12);
  Status HandleCompressedCertificate(std::span<const uint8_t> body);
  Status HandleCertificateVerify(std::span<const uint8_t> body);
  Status HandleFinished(std::span<const uint8_t> body);
  Status HandleNewSessionTicket(std::span<const uint8_t> body);
  Status HandleKeyUpdate(std::span<const uint8_t> body);
  Status SendClientFlight();
  Status ChooseClientPair();
  std::vector<uint8_t> CertificateMessage(bool tls13) const;
  tessik::Result<std::vector<uint8_t>> CertificateVerifyMessage(
      std::span<const uint8_t> content) const;
  Status SendClientCertificate13();
  Status SendClientCertificate12();
  Status SendClientCertificateVerify12();
  Status VerifyServerCertificates();
  std::vector<uint8_t> PskSecret() const;

  // TLS 1.2 (client_handshake12.cpp).
  Status Start12(std::span<const uint8_t> serverHello,
                 const std::map<uint16_t, std::span<const uint8_t>>& exts, uint16_t suiteId,
                 std::span<const uint8_t> serverRandom, std::span<const uint8_t> sessionId);
  Status HandleMessage12(uint8_t type, std::span<const uint8_t> message,
                         std::span<const uint8_t> body);
  Status HandleServerKeyExchange12(std::span<const uint8_t> body);
  Status SendClientFlight12();
  Status HandleFinished12(std::span<const uint8_t> body);
  Status HandleNewSessionTicket12(std::span<const uint8_t> body);
};

}  // namespace tessik::tls::engine
