#include <algorithm>
#include <map>

#include "common/lru/lru_cache.h"
#include "component/tls/engine/bytes.h"
#include "component/tls/engine/cert_compression.h"
#include "component/tls/engine/client_handshake_impl.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/mlkem.h"
#include "component/tls/engine/server_handshake.h"
#include "component/tls/verify.h"

namespace tessik::tls::engine {

std::optional<SuiteParams> LookupSuite(uint16_t id) {
  auto p = [](uint16_t id, AeadKind aead, HashKind hash, bool tls13, bool ecdsa) {
    return SuiteParams{id, static_cast<uint8_t>(aead), static_cast<uint8_t>(hash), tls13, ecdsa};
  };
  switch (id) {
    case TLS_AES_128_GCM_SHA256:
      return p(id, AeadKind::AES128GCM, HashKind::SHA256, true, false);
    case TLS_AES_256_GCM_SHA384:
      return p(id, AeadKind::AES256GCM, HashKind::SHA384, true, false);
    case TLS_CHACHA20_POLY1305_SHA256:
      return p(id, AeadKind::ChaCha20Poly1305, HashKind::SHA256, true, false);
    case TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256:
      return p(id, AeadKind::AES128GCM, HashKind::SHA256, false, true);
    case TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:
      return p(id, AeadKind::AES128GCM, HashKind::SHA256, false, false);
    case TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384:
      return p(id, AeadKind::AES256GCM, HashKind::SHA384, false, true);
    case TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:
      return p(id, AeadKind::AES256GCM, HashKind::SHA384, false, false);
    case TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256:
      return p(id, AeadKind::ChaCha20Poly1305, HashKind::SHA256, false, true);
    case TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256:
      return p(id, AeadKind::ChaCha20Poly1305, HashKind::SHA256, false, false);
    default:
      return std::nullopt;
  }
}

namespace {

std::vector<std::string> ParseProtocolList(std::span<const uint8_t> body) {
  std::vector<std::string> out;
  ByteReader r(body), list;
  if (!r.Prefixed16(list)) return out;
  std::span<const uint8_t> name;
  while (list.Prefixed8(name)) out.emplace_back(name.begin(), name.end());
  return out;
}

class LruSessionCache final : public ClientSessionCache {
 public:
  explicit LruSessionCache(size_t capacity) : cache_(lru::WithSize(static_cast<int>(capacity))) {}
  std::shared_ptr<const ClientSession> Get(const std::string& key) override {
    return cache_.Get(key).first;
  }
  void Put(const std::string& key, std::shared_ptr<const ClientSession> session) override {
    if (session) {
      cache_.Set(key, std::move(session));
    } else {
      cache_.Delete(key);
    }
  }

 private:
  lru::LruCache<std::string, std::shared_ptr<const ClientSession>> cache_;
};

constexpr uint8_t kHelloRetryRequestRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr uint8_t kDowngradeTLS12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngradeTLS11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

// The largest handshake message accepted from a server (certificate chains included).
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
constexpr size_t kMaxCertificates = 16;

}  // namespace

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<LruSessionCache>(capacity == 0 ? 64 : capacity);
}

// ---------------------------------------------------------------- start

Status ClientHandshake::Impl::Start(ClientHelloState& h, const HelloContext& ctx) {
  if (state != ClientState::Start) return Fail("tls: handshake already started");
  if (!h.built || h.raw.size() < 4 + 2 + 32 + 1) return Fail("tls: client hello not built");
  hello = &h;
  context = ctx;
  // The random and session ID are taken from the bytes that leave, which callers may patch.
  ByteReader r(std::span<const uint8_t>(h.raw).subspan(4));
  uint16_t legacy = 0;
  std::span<const uint8_t> random, sid;
  if (!r.U16(legacy) || !r.Bytes(32, random) || !r.Prefixed8(sid) || sid.size() > 32) {
    return Fail("tls: malformed client hello");
  }
  std::copy(random.begin(), random.end(), sentRandom.begin());
  sentSessionId.assign(sid.begin(), sid.end());

  const ClientHelloSpec& spec = h.spec;
  offeredSuites = spec.cipherSuites;
  for (const auto& e : spec.extensions) {
    offeredExtensions.push_back(e.type);
    switch (e.type) {
      case ext::SupportedGroups:
        offeredGroups = e.values;
        break;
      case ext::SignatureAlgorithms:
        offeredSignatureSchemes = e.values;
        break;
      case ext::CompressCertificate:
        offeredCompression = e.values;
        break;
      case ext::ALPN:
        if (e.kind == ExtensionKind::Typed) {
          offeredProtocols = e.protocols;
        } else {
          offeredProtocols = ParseProtocolList(e.data);
        }
        break;
      case ext::SupportedVersions:
        for (uint16_t v : e.values) {
          bool allowed = (ctx.minVersion == 0 || v >= ctx.minVersion) &&
                         (ctx.maxVersion == 0 || v <= ctx.maxVersion);
          if (v == VersionTLS13 && allowed) offeredTLS13 = true;
          if (v == VersionTLS12 && allowed) offeredTLS12 = true;
        }
        break;
      default:
        break;
    }
  }
  if (spec.Find(ext::SupportedVersions) == nullptr) offeredTLS12 = true;
  if (offeredSignatureSchemes.empty()) {
    return Fail("tls: the client hello offers no signature algorithms");
  }
  offeredSession = h.session;
  verifyName = settings().ServerName;
  state = ClientState::WaitServerHello;
  if (auto sent = Send(Level::Initial, h.raw); !sent) return sent;
  if (offeredSession && spec.Find(ext::EarlyData) != nullptr) {
    // Early data goes under the session's suite, keyed by the hello as sent.
    auto params = LookupSuite(offeredSession->cipherSuite);
    if (!params || !params->tls13) return Fail("tls: session of an unknown suite");
    HashKind earlyHash = static_cast<HashKind>(params->hash);
    size_t hlen = HashSize(earlyHash);
    auto early = HkdfExtract(earlyHash, {}, offeredSession->secret);
    auto clientEarly =
        HkdfExpandLabel(earlyHash, early, "c e traffic", Digest(earlyHash, h.raw), hlen);
    if (settings().KeyLogWriter) {
      KeyLog(settings(), "CLIENT_EARLY_TRAFFIC_SECRET", sentRandom, clientEarly);
    }
    if (auto set = sink.SetWriteSecret(Level::EarlyData, params->id, clientEarly); !set) {
      return set;
    }
    result.earlyDataOffered = true;
  }
  return {};
}

// ---------------------------------------------------------------- framing

Status ClientHandshake::Impl::Receive(Level level, std::span<const uint8_t> bytes) {
  if (state == ClientState::Failed) return Fail("tls: handshake failed earlier");
  if (!pending.empty() && level != pendingLevel) {
    return Failure(alert::UnexpectedMessage, "tls: handshake message split across key changes");
  }
  pendingLevel = level;
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  size_t offset = 0;
  while (pending.size() - offset >= 4) {
    const uint8_t* p = pending.data() + offset;
    size_t len = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
    if (len > kMaxHandshakeMessage) {
      return Failure(alert::DecodeError, "tls: handshake message too large");
    }
    if (pending.size() - offset < 4 + len) break;
    // The message is copied out: handling it may change the level (and so `pending`).
    std::vector<uint8_t> message(p, p + 4 + len);
    offset += 4 + len;
    Level at = pendingLevel;
    if (auto handled = HandleMessage(at, message[0], message); !handled) {
      pending.clear();
      return handled;
    }
    if (state == ClientState::Failed) return Fail("tls: handshake failed");
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Status ClientHandshake::Impl::HandleMessage(Level level, uint8_t type,
                                            std::span<const uint8_t> message) {
  std::span<const uint8_t> body = message.subspan(4);
  if (result.version == VersionTLS12 && state != ClientState::WaitServerHello) {
    return HandleMessage12(type, message, body);
  }
  auto expect = [&](ClientState s, Level l) { return state == s && level == l; };
  switch (type) {
    case msg::ServerHello:
      if (!expect(ClientState::WaitServerHello, Level::Initial)) break;
      return HandleServerHello(message, body);
    case msg::EncryptedExtensions:
      if (!expect(ClientState::WaitEncryptedExtensions, Level::Handshake)) break;
      AddTranscript(message);
      return HandleEncryptedExtensions(body);
    case msg::CertificateRequest:
      if (!expect(ClientState::WaitCertificateOrRequest, Level::Handshake)) break;
      AddTranscript(message);
      return HandleCertificateRequest(body);
    case msg::Certificate:
      if (!(expect(ClientState::WaitCertificateOrRequest, Level::Handshake) ||
            expect(ClientState::WaitCertificate, Level::Handshake))) {
        break;
      }
      AddTranscript(message);
      return HandleCertificate(body, false);
    case msg::CompressedCertificate:
      if (!(expect(ClientState::WaitCertificateOrRequest, Level::Handshake) ||
            expect(ClientState::WaitCertificate, Level::Handshake))) {
        break;
      }
      AddTranscript(message);
      return HandleCompressedCertificate(body);
    case msg::CertificateVerify: {
      if (!expect(ClientState::WaitCertificateVerify, Level::Handshake)) break;
      // The signature covers the transcript before this message.
      auto status = HandleCertificateVerify(body);
      if (status) AddTranscript(message);
      return status;
    }
    case msg::Finished: {
      if (!expect(ClientState::WaitFinished, Level::Handshake)) break;
      auto status = HandleFinished(body);
      if (!status) return status;
      AddTranscript(message);
      return SendClientFlight();
    }
    case msg::NewSessionTicket:
      if (state != ClientState::Connected || level != Level::Application) break;
      return HandleNewSessionTicket(body);
    case msg::KeyUpdate:
      if (state != ClientState::Connected || level != Level::Application) break;
      return HandleKeyUpdate(body);
    default:
      break;
  }
  return Failure(alert::UnexpectedMessage,
                 Errorf("tls: unexpected handshake message of type {}", type));
}

// ---------------------------------------------------------------- server hello

Status ClientHandshake::Impl::HandleServerHello(std::span<const uint8_t> message,
                                                std::span<const uint8_t> body) {
  ByteReader r(body);
  uint16_t legacyVersion = 0, suiteId = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> random, sid;
  if (!r.U16(legacyVersion) || !r.Bytes(32, random) || !r.Prefixed8(sid) || !r.U16(suiteId) ||
      !r.U8(compression)) {
    return Failure(alert::DecodeError, "tls: malformed server hello");
  }
  std::map<uint16_t, std::span<const uint8_t>> exts;
  if (!r.Empty()) {
    ByteReader list;
    if (!r.Prefixed16(list) || !r.Empty()) {
      return Failure(alert::DecodeError, "tls: malformed server hello");
    }
    while (!list.Empty()) {
      uint16_t type = 0;
      std::span<const uint8_t> data;
      if (!list.U16(type) || !list.Prefixed16(data)) {
        return Failure(alert::DecodeError, "tls: malformed server hello extensions");
      }
      if (!exts.emplace(type, data).second) {
        return Failure(alert::IllegalParameter, "tls: duplicate server hello extension");
      }
      if (std::ranges::find(offeredExtensions, type) == offeredExtensions.end() &&
          type != ext::Cookie) {
        return Failure(alert::UnsupportedExtension,
                       Errorf("tls: server sent an extension we did not offer ({})", type));
      }
    }
  }
  if (compression != 0) return Failure(alert::IllegalParameter, "tls: server chose compression");
  if (std::ranges::find(offeredSuites, suiteId) == offeredSuites.end()) {
    return Failure(alert::IllegalParameter, "tls: server chose an unoffered cipher suite");
  }

  uint16_t version = legacyVersion;
  if (auto it = exts.find(ext::SupportedVersions); it != exts.end()) {
    ByteReader vr(it->second);
    if (!vr.U16(version) || !vr.Empty()) {
      return Failure(alert::DecodeError, "tls: malformed supported_versions");
    }
    if (version != VersionTLS13 || !offeredTLS13) {
      return Failure(alert::IllegalParameter, "tls: server selected an unoffered version");
    }
  }
  if (version != VersionTLS13) {
    if (version != VersionTLS12 || !offeredTLS12) {
      return Failure(alert::ProtocolVersion,
                     Errorf("tls: server selected unsupported protocol version {:x}", version));
    }
    // RFC 8446, section 4.1.3: a TLS 1.3 client must notice a downgrade.
    if (offeredTLS13 && (std::equal(random.end() - 8, random.end(), kDowngradeTLS12) ||
                         std::equal(random.end() - 8, random.end(), kDowngradeTLS11))) {
      return Failure(alert::IllegalParameter, "tls: downgrade attempt detected");
    }
    return Start12(message, exts, suiteId, random, sid);
  }

  // TLS 1.3 servers echo the session ID; TLS 1.2 servers name a session of their own.
  if (!std::equal(sid.begin(), sid.end(), sentSessionId.begin(), sentSessionId.end())) {
    return Failure(alert::IllegalParameter, "tls: server did not echo the legacy session ID");
  }
  auto params = LookupSuite(suiteId);
  if (!params || !params->tls13) {
    return Failure(alert::IllegalParameter, "tls: server chose a TLS 1.2 suite for TLS 1.3");
  }
  if (result.helloRetried && suiteId != suite.id) {
    return Failure(alert::IllegalParameter, "tls: server changed the cipher suite after a retry");
  }
  suite = *params;
  hash = static_cast<HashKind>(suite.hash);
  result.version = VersionTLS13;
  result.cipherSuite = suiteId;

  if (std::equal(random.begin(), random.end(), kHelloRetryRequestRandom)) {
    if (hello->ech) {
      return Failure(alert::HandshakeFailure, "tls: HelloRetryRequest after ECH is not supported");
    }
    return HandleHelloRetryRequest(message, suiteId, exts);
  }
  if (hello->ech) {
    // Acceptance shows in the last 8 bytes of the server's random (RFC 9849, 7.2).
    std::vector<uint8_t> zeroed(message.begin(), message.end());
    std::fill_n(zeroed.begin() + 4 + 2 + 24, 8, 0);
    auto confirm =
        EchAcceptConfirmation(hash, hello->ech->innerRandom, hello->ech->innerRaw, zeroed);
    if (ConstantTimeEqual(confirm, random.subspan(24))) {
      result.echAccepted = true;
      transcriptBuffer = hello->ech->innerRaw;
    } else {
      // The server answered the outer hello: its certificate must name the public name.
      verifyName = hello->ech->publicName;
    }
  }
  if (!transcript) {
    transcript.emplace(hash);
    transcript->Update(transcriptBuffer);
    transcriptBuffer.clear();
  }
  transcript->Update(message);

  // Pre-shared key: the server may accept the offered ticket.
  std::vector<uint8_t> psk;
  if (auto it = exts.find(ext::PreSharedKey); it != exts.end()) {
    ByteReader pr(it->second);
    uint16_t identity = 0;
    if (!pr.U16(identity) || !pr.Empty() || identity != 0 || !offeredSession) {
      return Failure(alert::IllegalParameter, "tls: server selected an invalid PSK");
    }
    auto sessionSuite = LookupSuite(offeredSession->cipherSuite);
    if (!sessionSuite || sessionSuite->hash != suite.hash) {
      return Failure(alert::IllegalParameter,
                     "tls: server selected an invalid PSK and cipher suite");
    }
    psk = offeredSession->secret;
    usingPsk = true;
    result.didResume = true;
    result.peerCertificates = offeredSession->peerCertificates;
  }

  auto ks = exts.find(ext::KeyShare);
  if (ks == exts.end()) {
    return Failure(alert::MissingExtension, "tls: server did not send a key share");
  }
  ByteReader kr(ks->second);
  uint16_t group = 0;
  std::span<const uint8_t> share;
  if (!kr.U16(group) || !kr.Prefixed16(share) || !kr.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed server key share");
  }
  const KeyShareKey* key = hello->KeyFor(group);
  if (key == nullptr) {
    return Failure(alert::IllegalParameter, "tls: server selected unsupported group");
  }
  result.selectedGroup = group;
  if (group == kX25519Kyber768Draft) {
    return Failure(alert::IllegalParameter,
                   "tls: server selected X25519Kyber768Draft00, which is offered for the "
                   "fingerprint only");
  }
  tessik::Result<std::vector<uint8_t>> shared = group == X25519MLKEM768
                                                    ? AgreeX25519MLKEM768(*key, share)
                                                : key->ecdh ? key->ecdh->Agree(share)
                                                            : Fail("tls: no key for the group");
  if (!shared) return Failure(alert::IllegalParameter, shared.error());

  // Key schedule (RFC 8446, section 7.1).
  size_t hlen = HashSize(hash);
  std::vector<uint8_t> zeros(hlen, 0);
  std::vector<uint8_t> early = HkdfExtract(hash, {}, psk.empty() ? zeros : psk);
  std::vector<uint8_t> emptyHash = Digest(hash, {});
  std::vector<uint8_t> derived = HkdfExpandLabel(hash, early, "derived", emptyHash, hlen);
  handshakeSecret = HkdfExtract(hash, derived, *shared);
  auto th = TranscriptHash();
  clientHandshakeTraffic = HkdfExpandLabel(hash, handshakeSecret, "c hs traffic", th, hlen);
  serverHandshakeTraffic = HkdfExpandLabel(hash, handshakeSecret, "s hs traffic", th, hlen);
  derived = HkdfExpandLabel(hash, handshakeSecret, "derived", emptyHash, hlen);
  masterSecret = HkdfExtract(hash, derived, zeros);
  if (settings().KeyLogWriter) {
    KeyLog(settings(), "CLIENT_HANDSHAKE_TRAFFIC_SECRET", sentRandom, clientHandshakeTraffic);
    KeyLog(settings(), "SERVER_HANDSHAKE_TRAFFIC_SECRET", sentRandom, serverHandshakeTraffic);
  }
  if (auto s = sink.SetReadSecret(Level::Handshake, suite.id, serverHandshakeTraffic); !s) {
    return Failure(alert::InternalError, s.error());
  }
  state = ClientState::WaitEncryptedExtensions;
  return {};
}

Status ClientHandshake::Impl::HandleHelloRetryRequest(
    std::span<const uint8_t> message, uint16_t suiteId,
    const std::map<uint16_t, std::span<const uint8_t>>& exts) {
  if (result.helloRetried) {
    return Failure(alert::UnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
  }
  result.helloRetried = true;
  // The first hello enters the transcript as its hash (RFC 8446, section 4.4.1).
  transcript.emplace(hash);
  std::vector<uint8_t> first = Digest(hash, transcriptBuffer);
  transcriptBuffer.clear();
  std::vector<uint8_t> messageHash = {msg::MessageHash, 0, 0, static_cast<uint8_t>(first.size())};
  messageHash.insert(messageHash.end(), first.begin(), first.end());
  transcript->Update(messageHash);
  transcript->Update(message);
  retryMessages = messageHash;
  retryMessages.insert(retryMessages.end(), message.begin(), message.end());
  (void)suiteId;

  ClientHelloSpec& spec = hello->spec;
  bool changed = false;
  if (auto it = exts.find(ext::KeyShare); it != exts.end()) {
    ByteReader kr(it->second);
    uint16_t group = 0;
    if (!kr.U16(group) || !kr.Empty()) {
      return Failure(alert::DecodeError, "tls: malformed HelloRetryRequest key share");
    }
    if (std::ranges::find(offeredGroups, group) == offeredGroups.end() ||
        hello->KeyFor(group) != nullptr) {
      return Failure(alert::IllegalParameter, "tls: server selected unsupported group");
    }
    Extension* ks = spec.Find(ext::KeyShare);
    if (ks == nullptr) return Failure(alert::IllegalParameter, "tls: unexpected key share request");
    ks->keyShares = {KeyShareEntry{.group = group}};
    hello->keyShareKeys.clear();
    changed = true;
  }
  std::erase_if(spec.extensions, [](const Extension& e) {
    return e.type == ext::EarlyData || e.type == ext::Cookie;
  });
  if (auto it = exts.find(ext::Cookie); it != exts.end()) {
    ByteReader cr(it->second);
    std::span<const uint8_t> cookie;
    if (!cr.Prefixed16(cookie) || !cr.Empty() || cookie.empty()) {
      return Failure(alert::DecodeError, "tls: malformed HelloRetryRequest cookie");
    }
    Extension c = Extension::Bytes8(ext::Cookie, {cookie.begin(), cookie.end()});
    auto at = std::ranges::find_if(spec.extensions,
                                   [](const Extension& e) { return e.type == ext::KeyShare; });
    spec.extensions.insert(at == spec.extensions.end() ? at : at + 1, std::move(c));
    changed = true;
  }
  if (!changed) {
    return Failure(alert::IllegalParameter, "tls: HelloRetryRequest would not change the hello");
  }
  // The compatibility record goes out once, before the second hello.
  if (!sentSessionId.empty() && !compatSent) {
    compatSent = true;
    if (auto s = sink.WriteChangeCipherSpec(); !s) return Failure(alert::InternalError, s.error());
  }
  if (auto built = BuildClientHello(*hello, context); !built) {
    return Failure(alert::InternalError, built.error());
  }
  if (offeredSession) {
    if (auto bound = BindPsk(*hello, *offeredSession, retryMessages, settings().Now(), context);
        !bound) {
      return Failure(alert::InternalError, bound.error());
    }
  }
  state = ClientState::WaitServerHello;
  return Send(Level::Initial, hello->raw);
}

// ---------------------------------------------------------------- encrypted flight

Status ClientHandshake::Impl::HandleEncryptedExtensions(std::span<const uint8_t> body) {
  ByteReader r(body), list;
  if (!r.Prefixed16(list) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed encrypted extensions");
  }
  std::vector<uint16_t> seen;
  while (!list.Empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!list.U16(type) || !list.Prefixed16(data)) {
      return Failure(alert::DecodeError, "tls: malformed encrypted extensions");
    }
    if (std::ranges::find(seen, type) != seen.end()) {
      return Failure(alert::IllegalParameter, "tls: duplicate encrypted extension");
    }
    seen.push_back(type);
    bool offered = std::ranges::find(offeredExtensions, type) != offeredExtensions.end();
    ByteReader d(data);
    switch (type) {
      case ext::ALPN: {
        ByteReader names;
        std::span<const uint8_t> name;
        if (!d.Prefixed16(names) || !names.Prefixed8(name) || !names.Empty() || !d.Empty() ||
            name.empty()) {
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
      case ext::ServerName:
        if (!d.Empty()) return Failure(alert::DecodeError, "tls: malformed extension");
        break;
      case ext::EarlyData:
        if (!d.Empty()) return Failure(alert::DecodeError, "tls: malformed extension");
        // Taken only under the offered session and its suite (RFC 8446, section 4.2.10).
        if (!result.earlyDataOffered || !usingPsk ||
            offeredSession->cipherSuite != result.cipherSuite) {
          return Failure(alert::IllegalParameter, "tls: server accepted early data not offered");
        }
        result.earlyDataAccepted = true;
        break;
      case ext::SupportedGroups:
        // The server's preference, for later connections; nothing to do now.
        break;
      case ext::RecordSizeLimit: {
        uint16_t limit = 0;
        if (!d.U16(limit) || !d.Empty() || limit < 64) {
          return Failure(alert::IllegalParameter, "tls: invalid record size limit");
        }
        result.peerRecordSizeLimit = limit;
        break;
      }
      case ext::ApplicationSettings:
      case ext::ApplicationSettingsOld:
        serverAskedAlps = true;
        break;
      case ext::EncryptedClientHello:
        result.echRetryConfigs.assign(data.begin(), data.end());
        break;
      case ext::QuicTransportParameters:
        result.quicTransportParameters.assign(data.begin(), data.end());
        break;
      default:
        break;
    }
    if (!offered) {
      return Failure(alert::UnsupportedExtension,
                     Errorf("tls: server sent an extension we did not offer ({})", type));
    }
  }
  if (serverAskedAlps && result.alpn.empty()) {
    return Failure(alert::IllegalParameter, "tls: application settings without a protocol");
  }
  state = usingPsk ? ClientState::WaitFinished : ClientState::WaitCertificateOrRequest;
  return {};
}

Status ClientHandshake::Impl::HandleCertificateRequest(std::span<const uint8_t> body) {
  ByteReader r(body), list;
  std::span<const uint8_t> context;
  if (!r.Prefixed8(context) || !r.Prefixed16(list) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed certificate request");
  }
  certificateRequestContext.assign(context.begin(), context.end());
  while (!list.Empty()) {
    uint16_t type = 0;
    ByteReader data;
    if (!list.U16(type) || !list.Prefixed16(data)) {
      return Failure(alert::DecodeError, "tls: malformed certificate request");
    }
    if (type == ext::SignatureAlgorithms) {
      ByteReader schemes;
      if (!data.Prefixed16(schemes) || !data.Empty()) {
        return Failure(alert::DecodeError, "tls: malformed certificate request");
      }
      uint16_t scheme = 0;
      while (schemes.U16(scheme)) requestedSchemes.push_back(scheme);
      if (!schemes.Empty())
        return Failure(alert::DecodeError, "tls: malformed certificate request");
    }
  }
  if (requestedSchemes.empty()) {
    return Failure(alert::MissingExtension, "tls: certificate request without algorithms");
  }
  certificateRequested = true;
  state = ClientState::WaitCertificate;
  return {};
}

Status ClientHandshake::Impl::HandleCompressedCertificate(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint16_t algorithm = 0;
  uint32_t length = 0;
  std::span<const uint8_t> compressed;
  if (!r.U16(algorithm) || !r.U24(length) || !r.Prefixed24(compressed) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed compressed certificate");
  }
  if (std::ranges::find(offeredCompression, algorithm) == offeredCompression.end()) {
    return Failure(alert::IllegalParameter,
                   "tls: server used an unoffered certificate compression");
  }
  if (length == 0 || length > kMaxHandshakeMessage) {
    return Failure(alert::BadCertificate, "tls: compressed certificate too large");
  }
  auto plain = DecompressCertificate(algorithm, compressed, length);
  if (!plain) return Failure(alert::BadCertificate, plain.error());
  return HandleCertificate(*plain, false);
}

Status ClientHandshake::Impl::HandleCertificate(std::span<const uint8_t> body, bool tls12) {
  ByteReader r(body), list;
  if (!tls12) {
    std::span<const uint8_t> context;
    if (!r.Prefixed8(context) || !context.empty()) {
      return Failure(alert::DecodeError, "tls: malformed certificate message");
    }
  }
  if (!r.Prefixed24(list) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed certificate message");
  }
  std::vector<Certificate> chain;
  while (!list.Empty()) {
    std::span<const uint8_t> der;
    if (!list.Prefixed24(der) || der.empty()) {
      return Failure(alert::DecodeError, "tls: malformed certificate entry");
    }
    if (!tls12) {
      ByteReader exts;
      if (!list.Prefixed16(exts))
        return Failure(alert::DecodeError, "tls: malformed certificate entry");
      while (!exts.Empty() && chain.empty()) {
        uint16_t type = 0;
        ByteReader data;
        if (!exts.U16(type) || !exts.Prefixed16(data)) {
          return Failure(alert::DecodeError, "tls: malformed certificate entry extension");
        }
        if (type == ext::StatusRequest) {
          uint8_t statusType = 0;
          std::span<const uint8_t> response;
          if (data.U8(statusType) && statusType == 1 && data.Prefixed24(response)) {
            result.ocspResponse.assign(response.begin(), response.end());
          }
        } else if (type == ext::SignedCertificateTimestamp) {
          ByteReader scts;
          if (data.Prefixed16(scts)) {
            std::span<const uint8_t> sct;
            while (scts.Prefixed16(sct))
              result.signedCertificateTimestamps.emplace_back(sct.begin(), sct.end());
          }
        }
      }
    }
    if (chain.size() >= kMaxCertificates) {
      return Failure(alert::BadCertificate, "tls: too many certificates in the chain");
    }
    auto cert = Certificate::ParseDER(der);
    if (!cert)
      return Failure(alert::BadCertificate, "tls: failed to parse certificate from server");
    chain.push_back(std::move(*cert));
  }
  if (chain.empty()) return Failure(alert::DecodeError, "tls: received empty certificates message");
  result.peerCertificates = std::move(chain);
  if (auto verified = VerifyServerCertificates(); !verified) return verified;
  state = tls12 ? ClientState::WaitServerKeyExchange12 : ClientState::WaitCertificateVerify;
  return {};
}

Status ClientHandshake::Impl::VerifyServerCertificates() {
  const TlsSettings& s = settings();
  const auto& chain = result.peerCertificates;
  if (!s.InsecureSkipVerify) {
    const std::string& name = verifyName;
    auto verified =
        VerifyChain(chain[0], std::span(chain).subspan(1),
                    ChainCheck{.roots = s.RootCAs.get(), .serverName = name, .now = s.Now()});
    if (!verified) {
      uint8_t code = verified.error().Text().find("expired") != std::string::npos
                         ? alert::CertificateExpired
                         : alert::BadCertificate;
      return Failure(
          code, Error::WithCause("tls: failed to verify certificate: " + verified.error().Text(),
                                 verified.error()));
    }
    result.verifiedChains = {std::move(*verified)};
  }
  if (s.VerifyPeerCertificate) {
    std::vector<std::vector<uint8_t>> raw;
    for (const auto& cert : chain) raw.emplace_back(cert.Raw().begin(), cert.Raw().end());
    if (auto status = s.VerifyPeerCertificate(raw, result.verifiedChains); !status) {
      return Failure(alert::BadCertificate, status.error());
    }
  }
  if (s.VerifyConnection) {
    ConnectionState st;
    if (options.stateOf) {
      st = options.stateOf(result);
    } else {
      // No record layer of ours (QUIC): what the handshake knows so far, so that a pinned
      // certificate is checked against the certificates the server sent.
      st.Version = result.version;
      st.CipherSuite = result.cipherSuite;
      st.DidResume = result.didResume;
      st.NegotiatedProtocol = result.alpn;
      st.ServerName = s.ServerName;
      st.PeerCertificates = result.peerCertificates;
      st.VerifiedChains = result.verifiedChains;
      st.ECHAccepted = result.echAccepted;
    }
    if (auto status = s.VerifyConnection(st); !status) {
      return Failure(alert::BadCertificate, status.error());
    }
  }
  return {};
}

Status ClientHandshake::Impl::HandleCertificateVerify(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
  if (!r.U16(scheme) || !r.Prefixed16(signature) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed certificate verify");
  }
  if (std::ranges::find(offeredSignatureSchemes, scheme) == offeredSignatureSchemes.end() &&
      std::ranges::find(options.extraVerifySchemes, scheme) == options.extraVerifySchemes.end()) {
    return Failure(alert::IllegalParameter,
                   "tls: certificate used with invalid signature algorithm");
  }
  std::vector<uint8_t> content = SignedContent13(true, TranscriptHash());
  if (auto ok = VerifySignature(scheme, result.peerCertificates[0], content, signature, false);
      !ok) {
    return Failure(alert::DecryptError, ok.error());
  }
  state = ClientState::WaitFinished;
  return {};
}

Status ClientHandshake::Impl::HandleFinished(std::span<const uint8_t> body) {
  size_t hlen = HashSize(hash);
  std::vector<uint8_t> key = HkdfExpandLabel(hash, serverHandshakeTraffic, "finished", {}, hlen);
  std::vector<uint8_t> expected = Hmac(hash, key, TranscriptHash());
  if (!ConstantTimeEqual(expected, body)) {
    return Failure(alert::DecryptError, "tls: invalid server finished hash");
  }
  return {};
}

Status ClientHandshake::Impl::SendClientFlight() {
  size_t hlen = HashSize(hash);
  // Application secrets cover the transcript up to the server's Finished.
  auto th = TranscriptHash();
  clientAppTraffic = HkdfExpandLabel(hash, masterSecret, "c ap traffic", th, hlen);
  serverAppTraffic = HkdfExpandLabel(hash, masterSecret, "s ap traffic", th, hlen);
  exporterSecret = HkdfExpandLabel(hash, masterSecret, "exp master", th, hlen);
  if (settings().KeyLogWriter) {
    KeyLog(settings(), "CLIENT_TRAFFIC_SECRET_0", sentRandom, clientAppTraffic);
    KeyLog(settings(), "SERVER_TRAFFIC_SECRET_0", sentRandom, serverAppTraffic);
    KeyLog(settings(), "EXPORTER_SECRET", sentRandom, exporterSecret);
  }
  if (auto s = sink.SetReadSecret(Level::Application, suite.id, serverAppTraffic); !s) {
    return Failure(alert::InternalError, s.error());
  }
  if (!sentSessionId.empty() && !compatSent) {
    compatSent = true;
    if (auto s = sink.WriteChangeCipherSpec(); !s) return Failure(alert::InternalError, s.error());
  }
  if (auto s = sink.SetWriteSecret(Level::Handshake, suite.id, clientHandshakeTraffic); !s) {
    return Failure(alert::InternalError, s.error());
  }
  if (serverAskedAlps) {
    // The client's settings for the agreed protocol (an empty settings frame by default).
    std::vector<uint8_t> ee;
    ByteWriter w(ee);
    w.U8(msg::EncryptedExtensions);
    size_t at = w.Open(3);
    size_t list = w.Open(2);
    const Extension* alps = hello->spec.Find(ext::ApplicationSettings);
    w.U16(alps != nullptr ? ext::ApplicationSettings : ext::ApplicationSettingsOld);
    size_t data = w.Open(2);
    w.Bytes(options.applicationSettings);
    w.Close(data, 2);
    w.Close(list, 2);
    w.Close(at, 3);
    if (auto s = Send(Level::Handshake, ee); !s) return Failure(alert::InternalError, s.error());
  }
  if (certificateRequested) {
    if (auto s = SendClientCertificate13(); !s) return s;
  }
  std::vector<uint8_t> key = HkdfExpandLabel(hash, clientHandshakeTraffic, "finished", {}, hlen);
  std::vector<uint8_t> verify = Hmac(hash, key, TranscriptHash());
  std::vector<uint8_t> finished = {msg::Finished, 0, 0, static_cast<uint8_t>(verify.size())};
  finished.insert(finished.end(), verify.begin(), verify.end());
  if (auto s = Send(Level::Handshake, finished); !s)
    return Failure(alert::InternalError, s.error());
  resumptionSecret = HkdfExpandLabel(hash, masterSecret, "res master", TranscriptHash(), hlen);
  if (auto s = sink.SetWriteSecret(Level::Application, suite.id, clientAppTraffic); !s) {
    return Failure(alert::InternalError, s.error());
  }
  state = ClientState::Connected;
  return {};
}

Status ClientHandshake::Impl::ChooseClientPair() {
  const TlsSettings& s = settings();
  if (s.GetClientCertificate) {
    CertificateRequestInfo info;
    info.SignatureSchemes = requestedSchemes;
    info.Version = result.version;
    auto got = s.GetClientCertificate(info);
    if (!got) return Failure(alert::InternalError, got.error());
    clientCertificatePair = *got;
  } else {
    for (const auto& candidate : s.Certificates) {
      if (candidate && candidate->Key &&
          !SchemesForKey(*candidate->Key, requestedSchemes).empty()) {
        clientCertificatePair = candidate;
        break;
      }
    }
  }
  if (clientCertificatePair &&
      (!clientCertificatePair->Key || clientCertificatePair->Chain.empty())) {
    clientCertificatePair.reset();
  }
  return {};
}

std::vector<uint8_t> ClientHandshake::Impl::CertificateMessage(bool tls13) const {
  std::vector<uint8_t> cert;
  ByteWriter w(cert);
  w.U8(msg::Certificate);
  size_t at = w.Open(3);
  if (tls13) {
    w.U8(static_cast<uint8_t>(certificateRequestContext.size()));
    w.Bytes(certificateRequestContext);
  }
  size_t list = w.Open(3);
  if (clientCertificatePair) {
    for (const auto& c : clientCertificatePair->Chain) {
      size_t der = w.Open(3);
      w.Bytes(c.Raw());
      w.Close(der, 3);
      if (tls13) w.U16(0);
    }
  }
  w.Close(list, 3);
  w.Close(at, 3);
  return cert;
}

Result<std::vector<uint8_t>> ClientHandshake::Impl::CertificateVerifyMessage(
    std::span<const uint8_t> content) const {
  auto schemes = SchemesForKey(*clientCertificatePair->Key, requestedSchemes);
  if (schemes.empty()) return Fail("tls: no usable client signature algorithm");
  auto signature = SignMessage(schemes[0], *clientCertificatePair->Key, content);
  if (!signature) return Fail(signature.error());
  std::vector<uint8_t> cv;
  ByteWriter w(cv);
  w.U8(msg::CertificateVerify);
  size_t at = w.Open(3);
  w.U16(schemes[0]);
  size_t sig = w.Open(2);
  w.Bytes(*signature);
  w.Close(sig, 2);
  w.Close(at, 3);
  return cv;
}

Status ClientHandshake::Impl::SendClientCertificate13() {
  if (auto chosen = ChooseClientPair(); !chosen) return chosen;
  if (auto sent = Send(Level::Handshake, CertificateMessage(true)); !sent) {
    return Failure(alert::InternalError, sent.error());
  }
  if (!clientCertificatePair) return {};
  auto cv = CertificateVerifyMessage(SignedContent13(false, TranscriptHash()));
  if (!cv) return Failure(alert::HandshakeFailure, cv.error());
  if (auto sent = Send(Level::Handshake, *cv); !sent) {
    return Failure(alert::InternalError, sent.error());
  }
  return {};
}

Status ClientHandshake::Impl::SendClientCertificate12() {
  if (auto chosen = ChooseClientPair(); !chosen) return chosen;
  auto message = CertificateMessage(false);
  tls12.handshakeMessages.insert(tls12.handshakeMessages.end(), message.begin(), message.end());
  if (auto sent = sink.WriteMessage(Level::Initial, message); !sent) {
    return Failure(alert::InternalError, sent.error());
  }
  return {};
}

Status ClientHandshake::Impl::SendClientCertificateVerify12() {
  auto cv = CertificateVerifyMessage(tls12.handshakeMessages);
  if (!cv) return Failure(alert::HandshakeFailure, cv.error());
  tls12.handshakeMessages.insert(tls12.handshakeMessages.end(), cv->begin(), cv->end());
  if (auto sent = sink.WriteMessage(Level::Initial, *cv); !sent) {
    return Failure(alert::InternalError, sent.error());
  }
  return {};
}

// ---------------------------------------------------------------- after the handshake

Status ClientHandshake::Impl::HandleNewSessionTicket(std::span<const uint8_t> body) {
  ByteReader r(body), exts;
  uint32_t lifetime = 0, ageAdd = 0;
  std::span<const uint8_t> nonce, ticket;
  if (!r.U32(lifetime) || !r.U32(ageAdd) || !r.Prefixed8(nonce) || !r.Prefixed16(ticket) ||
      !r.Prefixed16(exts) || !r.Empty() || ticket.empty()) {
    return Failure(alert::DecodeError, "tls: malformed new session ticket");
  }
  uint32_t maxEarlyData = 0;
  while (!exts.Empty()) {
    uint16_t type = 0;
    ByteReader data;
    if (!exts.U16(type) || !exts.Prefixed16(data)) {
      return Failure(alert::DecodeError, "tls: malformed new session ticket");
    }
    if (type == ext::EarlyData && (!data.U32(maxEarlyData) || !data.Empty())) {
      return Failure(alert::DecodeError, "tls: malformed new session ticket");
    }
  }
  const TlsSettings& s = settings();
  if (!options.sessionCache || s.SessionTicketsDisabled || lifetime == 0) return {};
  if (lifetime > 7 * 24 * 3600) lifetime = 7 * 24 * 3600;
  auto session = std::make_shared<ClientSession>();
  session->version = VersionTLS13;
  session->cipherSuite = suite.id;
  session->ticket.assign(ticket.begin(), ticket.end());
  session->secret = HkdfExpandLabel(hash, resumptionSecret, "resumption", nonce, HashSize(hash));
  session->ageAdd = ageAdd;
  session->receivedAt = s.Now();
  session->lifetime = std::chrono::seconds(lifetime);
  session->alpn = result.alpn;
  session->peerCertificates = result.peerCertificates;
  session->maxEarlyData = maxEarlyData;
  session->quicTransportParameters = result.quicTransportParameters;
  options.sessionCache->Put(options.sessionKey.empty() ? SessionCacheKey(s) : options.sessionKey,
                            std::move(session));
  return {};
}

Status ClientHandshake::Impl::HandleKeyUpdate(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t request = 0;
  if (!r.U8(request) || !r.Empty() || request > 1) {
    return Failure(alert::DecodeError, "tls: malformed key update");
  }
  size_t hlen = HashSize(hash);
  serverAppTraffic = HkdfExpandLabel(hash, serverAppTraffic, "traffic upd", {}, hlen);
  if (auto s = sink.SetReadSecret(Level::Application, suite.id, serverAppTraffic); !s) {
    return Failure(alert::InternalError, s.error());
  }
  if (request == 1) {
    const std::vector<uint8_t> update = {msg::KeyUpdate, 0, 0, 1, 0};
    if (auto s = sink.WriteMessage(Level::Application, update); !s) {
      return Failure(alert::InternalError, s.error());
    }
    clientAppTraffic = HkdfExpandLabel(hash, clientAppTraffic, "traffic upd", {}, hlen);
    if (auto s = sink.SetWriteSecret(Level::Application, suite.id, clientAppTraffic); !s) {
      return Failure(alert::InternalError, s.error());
    }
  }
  return {};
}

// ---------------------------------------------------------------- facade

ClientHandshake::ClientHandshake(ClientOptions options, HandshakeSink& sink)
    : impl_(std::make_unique<Impl>(std::move(options), sink)) {}
ClientHandshake::~ClientHandshake() = default;

Status ClientHandshake::Start(ClientHelloState& hello, const HelloContext& context) {
  return impl_->Start(hello, context);
}
Status ClientHandshake::Receive(Level level, std::span<const uint8_t> bytes) {
  return impl_->Receive(level, bytes);
}
bool ClientHandshake::Complete() const {
  return impl_->state == ClientState::Connected;
}
std::optional<uint8_t> ClientHandshake::Alert() const {
  return impl_->alertToSend;
}
const Negotiated& ClientHandshake::Result() const {
  return impl_->result;
}

tessik::Result<std::vector<uint8_t>> ClientHandshake::ExportKeyingMaterial(
    std::string_view label, std::optional<std::span<const uint8_t>> context, size_t length) const {
  const Impl& i = *impl_;
  if (i.state != ClientState::Connected) return Fail("tls: handshake not complete");
  if (i.result.version == VersionTLS12)
    return ExportKeyingMaterial12(i.tls12, label, context, length);
  size_t hlen = HashSize(i.hash);
  std::vector<uint8_t> secret =
      HkdfExpandLabel(i.hash, i.exporterSecret, label, Digest(i.hash, {}), hlen);
  std::vector<uint8_t> ctxHash = Digest(i.hash, context ? *context : std::span<const uint8_t>());
  return HkdfExpandLabel(i.hash, secret, "exporter", ctxHash, length);
}

}  // namespace tessik::tls::engine
