// The TLS 1.2 fallback of the client: ECDHE key exchange with AES-GCM and ChaCha20-Poly1305
// suites, extended master secret and renegotiation indication as browsers send them. Servers
// that insist on other key exchanges or CBC suites are refused rather than half supported.

#include <algorithm>
#include <map>

#include "component/tls/engine/bytes.h"
#include "component/tls/engine/client_handshake_impl.h"

namespace tessik::tls::engine {

Status ClientHandshake::Impl::Start12(std::span<const uint8_t> serverHello,
                                      const std::map<uint16_t, std::span<const uint8_t>>& exts,
                                      uint16_t suiteId, std::span<const uint8_t> serverRandom,
                                      std::span<const uint8_t> sessionId) {
  (void)sessionId;
  auto params = LookupSuite(suiteId);
  if (!params || params->tls13) {
    return Failure(alert::HandshakeFailure,
                   Errorf("tls: server chose an unsupported cipher suite 0x{:04x}", suiteId));
  }
  if (result.helloRetried) {
    return Failure(alert::IllegalParameter, "tls: TLS 1.2 server hello after a retry request");
  }
  suite = *params;
  hash = static_cast<HashKind>(suite.hash);
  result.version = VersionTLS12;
  result.cipherSuite = suiteId;
  tls12.prfHash = hash;
  tls12.clientRandom.assign(sentRandom.begin(), sentRandom.end());
  tls12.serverRandom.assign(serverRandom.begin(), serverRandom.end());
  tls12.handshakeMessages = std::move(transcriptBuffer);
  tls12.handshakeMessages.insert(tls12.handshakeMessages.end(), serverHello.begin(),
                                 serverHello.end());

  for (const auto& [type, data] : exts) {
    ByteReader d(data);
    switch (type) {
      case ext::ExtendedMasterSecret:
        if (!d.Empty()) return Failure(alert::DecodeError, "tls: malformed extension");
        tls12.extendedMasterSecret = true;
        break;
      case ext::RenegotiationInfo: {
        std::span<const uint8_t> info;
        if (!d.Prefixed8(info) || !d.Empty() || !info.empty()) {
          return Failure(alert::HandshakeFailure,
                         "tls: initial handshake had non-empty renegotiation extension");
        }
        tls12.secureRenegotiation = true;
        break;
      }
      case ext::SessionTicket:
        tls12.ticketExpected = true;
        break;
      case ext::ALPN: {
        ByteReader names;
        std::span<const uint8_t> name;
        if (!d.Prefixed16(names) || !names.Prefixed8(name) || !names.Empty() || name.empty()) {
          return Failure(alert::DecodeError, "tls: malformed ALPN extension");
        }
        std::string proto(name.begin(), name.end());
        if (std::ranges::find(offeredProtocols, proto) == offeredProtocols.end()) {
          return Failure(alert::IllegalParameter,
                         "tls: server selected unadvertised ALPN protocol");
        }
        result.alpn = std::move(proto);
        break;
      }
      case ext::SupportedVersions:
      case ext::KeyShare:
      case ext::PreSharedKey:
        return Failure(alert::IllegalParameter, "tls: TLS 1.3 extension in a TLS 1.2 server hello");
      default:
        break;
    }
  }
  state = ClientState::WaitCertificate12;
  return {};
}

Status ClientHandshake::Impl::HandleMessage12(uint8_t type, std::span<const uint8_t> message,
                                              std::span<const uint8_t> body) {
  auto add = [&] {
    tls12.handshakeMessages.insert(tls12.handshakeMessages.end(), message.begin(), message.end());
  };
  switch (type) {
    case 0:  // HelloRequest: renegotiation is not offered, the request is ignored
      if (state == ClientState::Connected && body.empty()) return {};
      break;
    case msg::Certificate:
      if (state != ClientState::WaitCertificate12) break;
      add();
      return HandleCertificate(body, true);
    case msg::CertificateStatus: {
      if (state != ClientState::WaitServerKeyExchange12) break;
      add();
      ByteReader r(body);
      uint8_t statusType = 0;
      std::span<const uint8_t> response;
      if (!r.U8(statusType) || statusType != 1 || !r.Prefixed24(response) || !r.Empty()) {
        return Failure(alert::DecodeError, "tls: malformed certificate status");
      }
      result.ocspResponse.assign(response.begin(), response.end());
      return {};
    }
    case msg::ServerKeyExchange:
      if (state != ClientState::WaitServerKeyExchange12) break;
      add();
      return HandleServerKeyExchange12(body);
    case msg::CertificateRequest: {
      if (state != ClientState::WaitServerHelloDone12) break;
      add();
      ByteReader r(body), schemes, cas;
      std::span<const uint8_t> types;
      if (!r.Prefixed8(types) || !r.Prefixed16(schemes) || !r.Prefixed16(cas) || !r.Empty()) {
        return Failure(alert::DecodeError, "tls: malformed certificate request");
      }
      uint16_t scheme = 0;
      while (schemes.U16(scheme)) requestedSchemes.push_back(scheme);
      certificateRequested = true;
      return {};
    }
    case msg::ServerHelloDone:
      if (state != ClientState::WaitServerHelloDone12) break;
      if (!body.empty()) return Failure(alert::DecodeError, "tls: malformed server hello done");
      add();
      return SendClientFlight12();
    case msg::NewSessionTicket: {
      if (state != ClientState::WaitNewSessionTicket12 || pendingLevel != Level::Initial) break;
      ByteReader r(body);
      uint32_t lifetime = 0;
      std::span<const uint8_t> ticket;
      if (!r.U32(lifetime) || !r.Prefixed16(ticket) || !r.Empty()) {
        return Failure(alert::DecodeError, "tls: malformed new session ticket");
      }
      add();
      state = ClientState::WaitFinished12;
      return {};
    }
    case msg::Finished:
      if (state != ClientState::WaitFinished12 || pendingLevel != Level::Application) break;
      return HandleFinished12(body);
    default:
      break;
  }
  return Failure(alert::UnexpectedMessage,
                 Errorf("tls: unexpected handshake message of type {}", type));
}

Status ClientHandshake::Impl::HandleServerKeyExchange12(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t curveType = 0;
  uint16_t group = 0;
  std::span<const uint8_t> publicKey;
  if (!r.U8(curveType) || !r.U16(group) || !r.Prefixed8(publicKey)) {
    return Failure(alert::DecodeError, "tls: malformed server key exchange");
  }
  size_t paramsLen = body.size() - r.Size();
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
  if (!r.U16(scheme) || !r.Prefixed16(signature) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed server key exchange");
  }
  if (curveType != 3 || !IsEcdhGroup(group) ||
      std::ranges::find(offeredGroups, group) == offeredGroups.end()) {
    return Failure(alert::IllegalParameter, "tls: server selected unsupported curve");
  }
  if (std::ranges::find(offeredSignatureSchemes, scheme) == offeredSignatureSchemes.end()) {
    return Failure(alert::IllegalParameter,
                   "tls: certificate used with invalid signature algorithm");
  }
  // The scheme must match the suite's authentication (ECDSA or RSA).
  bool ecdsaScheme = (scheme & 0xff) == 3;
  if (ecdsaScheme != suite.ecdsa) {
    return Failure(alert::IllegalParameter, "tls: signature type does not match the cipher suite");
  }
  std::vector<uint8_t> signed_ = tls12.clientRandom;
  signed_.insert(signed_.end(), tls12.serverRandom.begin(), tls12.serverRandom.end());
  signed_.insert(signed_.end(), body.begin(),
                 body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  if (auto ok = VerifySignature(scheme, result.peerCertificates[0], signed_, signature, true);
      !ok) {
    return Failure(alert::DecryptError, ok.error());
  }
  tls12.curve = group;
  tls12.serverPublic.assign(publicKey.begin(), publicKey.end());
  result.selectedGroup = group;
  state = ClientState::WaitServerHelloDone12;
  return {};
}

Status ClientHandshake::Impl::SendClientFlight12() {
  auto add = [&](std::span<const uint8_t> m) {
    tls12.handshakeMessages.insert(tls12.handshakeMessages.end(), m.begin(), m.end());
  };
  auto send = [&](std::span<const uint8_t> m) -> Status {
    add(m);
    return sink.WriteMessage(Level::Initial, m);
  };
  if (certificateRequested) {
    // Reuses the TLS 1.3 writer's pair choice; its messages go through `Send`, which feeds
    // the 1.3 transcript, so they are added here by hand.
    transcriptBuffer.clear();
    if (auto s = SendClientCertificate12(); !s) return s;
  }
  auto key = EcdhKey::Generate(tls12.curve);
  if (!key) return Failure(alert::InternalError, key.error());
  auto premaster = (*key)->Agree(tls12.serverPublic);
  if (!premaster) return Failure(alert::IllegalParameter, premaster.error());
  std::vector<uint8_t> cke;
  ByteWriter w(cke);
  w.U8(msg::ClientKeyExchange);
  size_t at = w.Open(3);
  w.U8(static_cast<uint8_t>((*key)->Public().size()));
  w.Bytes((*key)->Public());
  w.Close(at, 3);
  if (auto s = send(cke); !s) return Failure(alert::InternalError, s.error());

  if (tls12.extendedMasterSecret) {
    tls12.masterSecret = Prf12(hash, *premaster, "extended master secret",
                               Digest(hash, tls12.handshakeMessages), 48);
  } else {
    std::vector<uint8_t> seed = tls12.clientRandom;
    seed.insert(seed.end(), tls12.serverRandom.begin(), tls12.serverRandom.end());
    tls12.masterSecret = Prf12(hash, *premaster, "master secret", seed, 48);
  }
  KeyLog(settings(), "CLIENT_RANDOM", sentRandom, tls12.masterSecret);
  if (certificateRequested && clientCertificatePair) {
    if (auto s = SendClientCertificateVerify12(); !s) return s;
  }

  AeadKind aead = static_cast<AeadKind>(suite.aead);
  size_t keyLen = AeadKeySize(aead);
  size_t ivLen = aead == AeadKind::ChaCha20Poly1305 ? 12 : 4;
  std::vector<uint8_t> seed = tls12.serverRandom;
  seed.insert(seed.end(), tls12.clientRandom.begin(), tls12.clientRandom.end());
  std::vector<uint8_t> block =
      Prf12(hash, tls12.masterSecret, "key expansion", seed, 2 * keyLen + 2 * ivLen);
  std::span<const uint8_t> b(block);
  auto clientKey = b.subspan(0, keyLen), serverKey = b.subspan(keyLen, keyLen);
  auto clientIv = b.subspan(2 * keyLen, ivLen), serverIv = b.subspan(2 * keyLen + ivLen, ivLen);
  if (auto s = sink.WriteChangeCipherSpec(); !s) return Failure(alert::InternalError, s.error());
  if (auto s = sink.SetKeys12(true, suite.id, clientKey, clientIv); !s) {
    return Failure(alert::InternalError, s.error());
  }
  if (auto s = sink.SetKeys12(false, suite.id, serverKey, serverIv); !s) {
    return Failure(alert::InternalError, s.error());
  }
  tls12.clientVerifyData =
      Prf12(hash, tls12.masterSecret, "client finished", Digest(hash, tls12.handshakeMessages), 12);
  std::vector<uint8_t> finished = {msg::Finished, 0, 0, 12};
  finished.insert(finished.end(), tls12.clientVerifyData.begin(), tls12.clientVerifyData.end());
  add(finished);
  if (auto s = sink.WriteMessage(Level::Application, finished); !s) {
    return Failure(alert::InternalError, s.error());
  }
  result.tlsUnique = tls12.clientVerifyData;
  state = tls12.ticketExpected ? ClientState::WaitNewSessionTicket12 : ClientState::WaitFinished12;
  return {};
}

Status ClientHandshake::Impl::HandleFinished12(std::span<const uint8_t> body) {
  std::vector<uint8_t> expected =
      Prf12(hash, tls12.masterSecret, "server finished", Digest(hash, tls12.handshakeMessages), 12);
  if (!ConstantTimeEqual(expected, body)) {
    return Failure(alert::DecryptError, "tls: server's Finished message was incorrect");
  }
  state = ClientState::Connected;
  return {};
}

}  // namespace tessik::tls::engine
