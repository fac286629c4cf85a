#include "component/tls/engine/server_handshake.h"

#include <algorithm>

#include "component/ech/echparser/echparser.h"
#include "component/tls/engine/bytes.h"
#include "component/tls/engine/cert_compression.h"
#include "component/tls/engine/handshake_internal.h"
#include "component/tls/engine/hpke.h"
#include "component/tls/engine/mlkem.h"

namespace tessik::tls::engine {

namespace {

enum class ServerState : uint8_t {
  WaitClientHello,
  WaitClientCertificate,
  WaitClientCertificateVerify,
  WaitFinished,
  Connected,
  Failed
};

std::vector<uint8_t> Message(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(4 + body.size());
  out[0] = type;
  out[1] = static_cast<uint8_t>(body.size() >> 16);
  out[2] = static_cast<uint8_t>(body.size() >> 8);
  out[3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

constexpr uint8_t kTicketFormat = 1;
// How far the client's idea of a ticket's age may be from ours for its early data.
constexpr auto kTicketAgeTolerance = std::chrono::seconds(10);

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ECDSA, RSA-PSS and Ed25519: what a TLS 1.3 CertificateVerify may use.
constexpr uint16_t kClientCertificateSchemes[] = {0x0403, 0x0503, 0x0603, 0x0804,
                                                  0x0805, 0x0806, 0x0807};

}  // namespace

SessionTickets::SessionTickets(std::chrono::seconds lifetime, size_t maxRedeemed,
                               std::function<std::chrono::system_clock::time_point()> now)
    : lifetime_(lifetime), maxRedeemed_(maxRedeemed), now_(std::move(now)) {
  RandomBytes(key_);
}

std::chrono::system_clock::time_point SessionTickets::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::vector<uint8_t> SessionTickets::Seal(const Contents& c) const {
  std::vector<uint8_t> plain;
  ByteWriter w(plain);
  w.U8(kTicketFormat);
  w.U16(c.suite);
  auto issued = static_cast<uint64_t>(UnixMillis(c.issued));
  w.U32(static_cast<uint32_t>(issued >> 32));
  w.U32(static_cast<uint32_t>(issued));
  w.U32(c.ageAdd);
  w.Bytes(c.id);
  w.U8(c.earlyData ? 1 : 0);
  w.U8(static_cast<uint8_t>(c.psk.size()));
  w.Bytes(c.psk);
  w.U8(static_cast<uint8_t>(c.alpn.size()));
  w.Text(c.alpn);
  w.U16(static_cast<uint16_t>(c.earlyDataContext.size()));
  w.Bytes(c.earlyDataContext);
  std::vector<uint8_t> ticket(kAeadNonceSize);
  RandomBytes(ticket);
  auto sealed = AeadSeal(AeadKind::AES256GCM, key_, ticket, {}, plain);
  if (!sealed) return {};
  ticket.insert(ticket.end(), sealed->begin(), sealed->end());
  return ticket;
}

std::optional<SessionTickets::Contents> SessionTickets::Open(
    std::span<const uint8_t> ticket) const {
  if (ticket.size() < kAeadNonceSize + kAeadTagSize) return std::nullopt;
  auto plain = AeadOpen(AeadKind::AES256GCM, key_, ticket.first(kAeadNonceSize), {},
                        ticket.subspan(kAeadNonceSize));
  if (!plain) return std::nullopt;
  ByteReader r(*plain);
  Contents c;
  uint8_t format = 0, early = 0;
  uint32_t issuedHigh = 0, issuedLow = 0;
  std::span<const uint8_t> id, psk, alpn, context;
  if (!r.U8(format) || format != kTicketFormat || !r.U16(c.suite) || !r.U32(issuedHigh) ||
      !r.U32(issuedLow) || !r.U32(c.ageAdd) || !r.Bytes(c.id.size(), id) || !r.U8(early) ||
      !r.Prefixed8(psk) || !r.Prefixed8(alpn) || !r.Prefixed16(context) || !r.Empty()) {
    return std::nullopt;
  }
  std::copy(id.begin(), id.end(), c.id.begin());
  c.earlyData = early == 1;
  c.psk.assign(psk.begin(), psk.end());
  c.alpn.assign(alpn.begin(), alpn.end());
  c.earlyDataContext.assign(context.begin(), context.end());
  uint64_t issued = static_cast<uint64_t>(issuedHigh) << 32 | issuedLow;
  c.issued = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(issued)));
  auto now = Now();
  if (now < c.issued || now - c.issued >= lifetime_) return std::nullopt;
  return c;
}

bool SessionTickets::Redeem(const Contents& c) {
  auto now = Now();
  std::string id(c.id.begin(), c.id.end());
  std::lock_guard lock(mu_);
  while (!expiries_.empty() && expiries_.front().first <= now) {
    redeemed_.erase(expiries_.front().second);
    expiries_.pop_front();
  }
  if (redeemed_.contains(id) || redeemed_.size() >= maxRedeemed_) return false;
  redeemed_.insert(id);
  // The list stays in order of expiry: an entry that would expire before the last one is
  // kept as long as that one, so it is dropped a little late, never early.
  auto expiry = c.issued + lifetime_;
  if (!expiries_.empty()) expiry = std::max(expiry, expiries_.back().first);
  expiries_.emplace_back(expiry, std::move(id));
  return true;
}

std::vector<uint8_t> EchAcceptConfirmation(HashKind hash, std::span<const uint8_t> innerRandom,
                                           std::span<const uint8_t> innerHello,
                                           std::span<const uint8_t> serverHelloZeroed) {
  Transcript t(hash);
  t.Update(innerHello);
  t.Update(serverHelloZeroed);
  std::vector<uint8_t> prk = HkdfExtract(hash, {}, innerRandom);
  return HkdfExpandLabel(hash, prk, "ech accept confirmation", t.Sum(), 8);
}

Result<std::optional<ParsedClientHello>> DecryptClientHelloInner(
    const ParsedClientHello& outer, std::span<const EncryptedClientHelloKey> keys) {
  const std::vector<uint8_t>* ech = outer.Find(ext::EncryptedClientHello);
  if (ech == nullptr) return std::optional<ParsedClientHello>{};
  ByteReader r(*ech);
  uint8_t type = 0, configId = 0;
  uint16_t kdf = 0, aead = 0;
  std::span<const uint8_t> enc, payload;
  if (!r.U8(type) || type != 0 || !r.U16(kdf) || !r.U16(aead) || !r.U8(configId) ||
      !r.Prefixed16(enc) || !r.Prefixed16(payload) || !r.Empty() || payload.empty()) {
    return Fail("tls: malformed encrypted client hello extension");
  }
  for (const auto& key : keys) {
    auto config = ech::echparser::ParseECHConfig(key.Config);
    if (!config || !*config || (*config)->ConfigID != configId) continue;
    hpke::Suite suite{.kem = (*config)->KemID, .kdf = kdf, .aead = aead};
    std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), key.Config.begin(), key.Config.end());
    auto context = hpke::SetupBaseR(suite, enc, key.PrivateKey, info);
    if (!context) continue;
    // The AAD is the outer hello (without its handshake header) with the payload zeroed.
    std::vector<uint8_t> aad(outer.raw.begin() + 4, outer.raw.end());
    size_t payloadAt = static_cast<size_t>(payload.data() - ech->data());
    auto extAt = std::search(aad.begin(), aad.end(), ech->begin(), ech->end());
    if (extAt == aad.end()) return Fail("tls: malformed encrypted client hello extension");
    std::fill_n(extAt + static_cast<std::ptrdiff_t>(payloadAt), payload.size(), 0);
    // A hello that does not open under this key is no failure: greased ECH extensions carry
    // a random config id, which matches a real one once in 256 hellos. The next key with that
    // id is tried, and with none left the outer hello is answered.
    auto plain = context->Open(aad, payload);
    if (!plain) continue;
    // EncodedClientHelloInner: a hello body with an empty session ID, zero padding after.
    ByteReader in(*plain), suites, exts;
    uint16_t version = 0;
    std::span<const uint8_t> random, sid, methods;
    if (!in.U16(version) || !in.Bytes(32, random) || !in.Prefixed8(sid) || !sid.empty() ||
        !in.Prefixed16(suites) || !in.Prefixed8(methods) || !in.Prefixed16(exts)) {
      return Fail("tls: malformed inner client hello");
    }
    for (uint8_t b : in.Rest()) {
      if (b != 0) return Fail("tls: malformed inner client hello padding");
    }
    std::vector<uint8_t> body;
    ByteWriter w(body);
    w.U16(version);
    w.Bytes(random);
    w.U8(static_cast<uint8_t>(outer.sessionId.size()));
    w.Bytes(outer.sessionId);
    w.U16(static_cast<uint16_t>(suites.Size()));
    w.Bytes(suites.Rest());
    w.U8(static_cast<uint8_t>(methods.size()));
    w.Bytes(methods);
    // Outer extensions referenced by ech_outer_extensions are copied back in, in order.
    size_t extsAt = w.Open(2);
    ByteReader list = exts;
    while (!list.Empty()) {
      uint16_t t = 0;
      std::span<const uint8_t> data;
      if (!list.U16(t) || !list.Prefixed16(data)) return Fail("tls: malformed inner client hello");
      if (t != ext::ECHOuterExtensions) {
        w.U16(t);
        w.U16(static_cast<uint16_t>(data.size()));
        w.Bytes(data);
        continue;
      }
      ByteReader refs(data), types;
      if (!refs.Prefixed8(types)) return Fail("tls: malformed ech_outer_extensions");
      uint16_t ref = 0;
      while (types.U16(ref)) {
        const std::vector<uint8_t>* copied = outer.Find(ref);
        if (copied == nullptr || ref == ext::EncryptedClientHello) {
          return Fail("tls: invalid ech_outer_extensions reference");
        }
        w.U16(ref);
        w.U16(static_cast<uint16_t>(copied->size()));
        w.Bytes(*copied);
      }
    }
    if (!w.Close(extsAt, 2)) return Fail("tls: inner client hello too long");
    auto inner = ParseClientHello(Message(msg::ClientHello, body));
    if (!inner) return Fail(inner.error());
    const std::vector<uint8_t>* innerEch = inner->Find(ext::EncryptedClientHello);
    if (innerEch == nullptr || innerEch->size() != 1 || (*innerEch)[0] != 1) {
      return Fail("tls: inner client hello without the inner ECH marker");
    }
    return std::optional<ParsedClientHello>(std::move(*inner));
  }
  return std::optional<ParsedClientHello>{};
}

struct ServerHandshake::Impl {
  Impl(ServerOptions o, HandshakeSink& s) : options(std::move(o)), sink(s) {}

  ServerOptions options;
  HandshakeSink& sink;
  ServerState state = ServerState::WaitClientHello;
  std::optional<uint8_t> alertToSend;
  Negotiated result;
  ParsedClientHello hello;
  std::vector<uint8_t> pending;
  std::optional<Transcript> transcript;
  HashKind hash = HashKind::SHA256;
  uint16_t suite = 0;
  std::vector<uint8_t> masterSecret, clientHandshakeTraffic, clientAppTraffic, exporterSecret;
  std::string ticketAlpn;  // the protocol a ticket of this connection names

  Status Failure(uint8_t code, std::string text) {
    alertToSend = code;
    state = ServerState::Failed;
    return Fail(std::move(text));
  }

  Status Send(Level level, const std::vector<uint8_t>& message) {
    transcript->Update(message);
    return sink.WriteMessage(level, message);
  }

  Status HandleClientHello(std::span<const uint8_t> message);
  // The pre-shared key of a ticket the hello offers (empty: none to resume), and whether its
  // early data is taken.
  tessik::Result<std::vector<uint8_t>> ResumeTicket(const std::string& alpn, bool& earlyData);
  Status SendCertificate(const KeyPair& pair, uint16_t scheme);
  Status SendCertificateRequest();
  Status HandleClientCertificate(std::span<const uint8_t> body);
  Status HandleClientCertificateVerify(std::span<const uint8_t> body);
  Status HandleFinished(std::span<const uint8_t> body);

  std::vector<std::vector<uint8_t>> clientChain;  // DER, leaf first
  Status SendTicket();
};

tessik::Result<std::vector<uint8_t>> ServerHandshake::Impl::ResumeTicket(const std::string& alpn,
                                                                         bool& earlyData) {
  earlyData = false;
  const std::vector<uint8_t>* body = hello.Find(ext::PreSharedKey);
  if (!options.tickets || body == nullptr) return std::vector<uint8_t>{};
  if (hello.extensions.back().first != ext::PreSharedKey) {
    return Fail(
        Failure(alert::IllegalParameter, "tls: pre_shared_key is not the last extension").error());
  }
  ByteReader r(*body), identities, binders;
  std::span<const uint8_t> identity, binder;
  uint32_t obfuscatedAge = 0;
  if (!r.Prefixed16(identities) || !r.Prefixed16(binders) || !r.Empty() ||
      !identities.Prefixed16(identity) || !identities.U32(obfuscatedAge)) {
    return Fail(Failure(alert::DecodeError, "tls: malformed pre_shared_key extension").error());
  }
  size_t bindersSize = 2 + binders.Size();
  if (!binders.Prefixed8(binder)) {
    return Fail(Failure(alert::DecodeError, "tls: malformed pre_shared_key extension").error());
  }
  // Only psk_dhe_ke (1): a resumed session still gets fresh keys of its own.
  const std::vector<uint8_t>* modes = hello.Find(ext::PskKeyExchangeModes);
  if (modes == nullptr || modes->empty() ||
      std::find(modes->begin() + 1, modes->end(), uint8_t{1}) == modes->end()) {
    return std::vector<uint8_t>{};
  }
  auto ticket = options.tickets->Open(identity);
  if (!ticket) return std::vector<uint8_t>{};
  auto ticketSuite = LookupSuite(ticket->suite);
  if (!ticketSuite || static_cast<HashKind>(ticketSuite->hash) != hash) {
    return std::vector<uint8_t>{};
  }
  // The binder proves the client holds the ticket's key and binds it to this hello.
  size_t hlen = HashSize(hash);
  if (binder.size() != hlen || hello.raw.size() < bindersSize) {
    return Fail(Failure(alert::DecryptError, "tls: invalid PSK binder").error());
  }
  auto early = HkdfExtract(hash, {}, ticket->psk);
  auto binderKey = HkdfExpandLabel(hash, early, "res binder", Digest(hash, {}), hlen);
  auto finishedKey = HkdfExpandLabel(hash, binderKey, "finished", {}, hlen);
  auto truncated = std::span<const uint8_t>(hello.raw).first(hello.raw.size() - bindersSize);
  if (!ConstantTimeEqual(Hmac(hash, finishedKey, Digest(hash, truncated)), binder)) {
    return Fail(Failure(alert::DecryptError, "tls: invalid PSK binder").error());
  }
  bool fresh = options.tickets->Redeem(*ticket);
  auto serverAge = options.tickets->Now() - ticket->issued;
  auto clientAge = std::chrono::milliseconds(obfuscatedAge - ticket->ageAdd);
  bool timely =
      serverAge - clientAge <= kTicketAgeTolerance && clientAge - serverAge <= kTicketAgeTolerance;
  earlyData = fresh && timely && options.allowEarlyData && options.quicTransportParameters &&
              hello.Find(ext::EarlyData) != nullptr && ticket->earlyData &&
              ticket->suite == suite && ticket->alpn == alpn &&
              ticket->earlyDataContext == options.earlyDataContext;
  result.didResume = true;
  return ticket->psk;
}

Status ServerHandshake::Impl::SendTicket() {
  size_t hlen = HashSize(hash);
  auto resumption = HkdfExpandLabel(hash, masterSecret, "res master", transcript->Sum(), hlen);
  const std::vector<uint8_t> nonce = {0};
  SessionTickets::Contents c;
  c.suite = suite;
  c.psk = HkdfExpandLabel(hash, resumption, "resumption", nonce, hlen);
  c.alpn = ticketAlpn;
  c.earlyData = options.allowEarlyData && options.quicTransportParameters.has_value();
  c.earlyDataContext = options.earlyDataContext;
  std::array<uint8_t, 4> ageAdd{};
  RandomBytes(ageAdd);
  c.ageAdd = static_cast<uint32_t>(ageAdd[0]) << 24 | static_cast<uint32_t>(ageAdd[1]) << 16 |
             static_cast<uint32_t>(ageAdd[2]) << 8 | ageAdd[3];
  RandomBytes(c.id);
  c.issued = options.tickets->Now();
  auto ticket = options.tickets->Seal(c);
  if (ticket.empty()) return {};
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(static_cast<uint32_t>(options.tickets->Lifetime().count()));
  w.U32(c.ageAdd);
  w.U8(static_cast<uint8_t>(nonce.size()));
  w.Bytes(nonce);
  w.U16(static_cast<uint16_t>(ticket.size()));
  w.Bytes(ticket);
  size_t exts = w.Open(2);
  if (c.earlyData) {
    w.U16(ext::EarlyData);
    w.U16(4);
    w.U32(0xffffffff);  // QUIC's only value (RFC 9001, section 4.6.1)
  }
  w.Close(exts, 2);
  // Post-handshake messages stay out of the transcript.
  return sink.WriteMessage(Level::Application, Message(msg::NewSessionTicket, body));
}

Status ServerHandshake::Impl::HandleClientHello(std::span<const uint8_t> message) {
  auto parsed = ParseClientHello(message);
  if (!parsed) return Failure(alert::DecodeError, parsed.error().Text());
  const TlsSettings& s = *options.settings;
  std::vector<uint8_t> echConfirmInput;
  ParsedClientHello outer = std::move(*parsed);
  hello = outer;
  // The keys of the moment (a reloaded file) come from the callback when there is one.
  std::span<const EncryptedClientHelloKey> echKeys = s.EncryptedClientHelloKeys;
  EchKeyList current;
  if (echKeys.empty() && s.GetEncryptedClientHelloKeys) {
    ClientHelloInfo info;
    info.ServerName = outer.serverName;
    auto got = s.GetEncryptedClientHelloKeys(info);
    if (!got) return Failure(alert::InternalError, got.error().Text());
    current = *got;
    if (current) echKeys = *current;
  }
  if (!echKeys.empty()) {
    auto inner = DecryptClientHelloInner(outer, echKeys);
    if (!inner) return Failure(alert::IllegalParameter, inner.error().Text());
    if (*inner) {
      hello = std::move(**inner);
      result.echAccepted = true;
    }
  }
  if (std::ranges::find(hello.supportedVersions, VersionTLS13) == hello.supportedVersions.end()) {
    return Failure(alert::ProtocolVersion, "tls: client does not offer TLS 1.3");
  }
  if (options.quicTransportParameters) {
    const auto* params = hello.Find(ext::QuicTransportParameters);
    if (params == nullptr) {
      return Failure(alert::MissingExtension, "tls: client sent no QUIC transport parameters");
    }
    result.quicTransportParameters = *params;
    bool common = std::ranges::any_of(s.NextProtos, [&](const std::string& proto) {
      return std::ranges::find(hello.alpn, proto) != hello.alpn.end();
    });
    if (!common) {
      return Failure(alert::NoApplicationProtocol, "tls: no application protocol in common");
    }
  }
  for (uint16_t candidate :
       {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    if (std::ranges::find(hello.cipherSuites, candidate) != hello.cipherSuites.end()) {
      suite = candidate;
      break;
    }
  }
  if (suite == 0) return Failure(alert::HandshakeFailure, "tls: no cipher suite in common");
  hash = static_cast<HashKind>(LookupSuite(suite)->hash);
  const KeyShareEntry* share = nullptr;
  for (uint16_t group : options.groups) {
    for (const auto& entry : hello.keyShares) {
      if (entry.group == group && share == nullptr) share = &entry;
    }
  }
  if (share == nullptr) return Failure(alert::HandshakeFailure, "tls: no key share in common");
  std::vector<uint8_t> serverShare, shared;
  if (share->group == X25519MLKEM768) {
    auto respond = RespondX25519MLKEM768(share->data);
    if (!respond) return Failure(alert::IllegalParameter, respond.error().Text());
    serverShare = std::move(respond->share);
    shared = std::move(respond->secret);
  } else {
    auto key = EcdhKey::Generate(share->group);
    if (!key) return Failure(alert::InternalError, key.error().Text());
    auto agreed = (*key)->Agree(share->data);
    if (!agreed) return Failure(alert::IllegalParameter, "tls: invalid client key share");
    serverShare = (*key)->Public();
    shared = std::move(*agreed);
  }
  result.version = VersionTLS13;
  result.cipherSuite = suite;
  result.selectedGroup = share->group;

  KeyPairPtr pair;
  if (options.selectCertificate) {
    auto selected = options.selectCertificate(hello);
    if (!selected) return Failure(alert::HandshakeFailure, selected.error().Text());
    pair = *selected;
  }
  if (!pair && s.GetCertificate) {
    ClientHelloInfo info;
    info.ServerName = hello.serverName;
    auto got = s.GetCertificate(info);
    if (!got) return Failure(alert::HandshakeFailure, got.error().Text());
    pair = *got;
  }
  if (!pair && !s.Certificates.empty()) pair = s.Certificates[0];
  if (!pair || !pair->Key || pair->Chain.empty()) {
    return Failure(alert::HandshakeFailure, "tls: no certificate to present");
  }
  auto schemes = SchemesForKey(*pair->Key, hello.signatureSchemes);
  if (schemes.empty() && options.signWhateverOffered) {
    static constexpr uint16_t kAll[] = {0x0807, 0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806};
    schemes = SchemesForKey(*pair->Key, kAll);
  }
  if (schemes.empty())
    return Failure(alert::HandshakeFailure, "tls: no signature scheme in common");

  std::string alpn;
  for (const auto& proto : s.NextProtos) {
    if (std::ranges::find(hello.alpn, proto) == hello.alpn.end()) continue;
    alpn = proto;
    break;
  }
  bool earlyData = false;
  auto psk = ResumeTicket(alpn, earlyData);
  if (!psk) return Fail(psk.error());
  bool resumed = !psk->empty();
  result.earlyDataOffered = hello.Find(ext::EarlyData) != nullptr;
  result.earlyDataAccepted = earlyData;

  // ServerHello.
  std::array<uint8_t, 32> random{};
  RandomBytes(random);
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U16(VersionTLS12);
  size_t randomAt = body.size();
  w.Bytes(random);
  w.U8(static_cast<uint8_t>(outer.sessionId.size()));
  w.Bytes(outer.sessionId);
  w.U16(suite);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(ext::SupportedVersions);
  w.U16(2);
  w.U16(VersionTLS13);
  w.U16(ext::KeyShare);
  w.U16(static_cast<uint16_t>(4 + serverShare.size()));
  w.U16(share->group);
  w.U16(static_cast<uint16_t>(serverShare.size()));
  w.Bytes(serverShare);
  if (resumed) {
    w.U16(ext::PreSharedKey);
    w.U16(2);
    w.U16(0);  // the first identity, the only one looked at
  }
  w.Close(exts, 2);
  std::vector<uint8_t> serverHello = Message(msg::ServerHello, body);
  if (result.echAccepted) {
    std::fill_n(serverHello.begin() + 4 + static_cast<std::ptrdiff_t>(randomAt) + 24, 8, 0);
    auto confirm = EchAcceptConfirmation(hash, hello.random, hello.raw, serverHello);
    std::copy(confirm.begin(), confirm.end(),
              serverHello.begin() + 4 + static_cast<std::ptrdiff_t>(randomAt) + 24);
  }
  transcript.emplace(hash);
  transcript->Update(hello.raw);
  if (auto sent = Send(Level::Initial, serverHello); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }

  size_t hlen = HashSize(hash);
  std::vector<uint8_t> zeros(hlen, 0);
  std::vector<uint8_t> emptyHash = Digest(hash, {});
  auto early = HkdfExtract(hash, {}, resumed ? *psk : zeros);
  if (earlyData) {
    auto clientEarly = HkdfExpandLabel(hash, early, "c e traffic", Digest(hash, hello.raw), hlen);
    KeyLog(s, "CLIENT_EARLY_TRAFFIC_SECRET", hello.random, clientEarly);
    if (auto set = sink.SetReadSecret(Level::EarlyData, suite, clientEarly); !set) {
      return Failure(alert::InternalError, set.error().Text());
    }
  }
  auto derived = HkdfExpandLabel(hash, early, "derived", emptyHash, hlen);
  auto handshakeSecret = HkdfExtract(hash, derived, shared);
  auto th = transcript->Sum();
  clientHandshakeTraffic = HkdfExpandLabel(hash, handshakeSecret, "c hs traffic", th, hlen);
  auto serverHandshakeTraffic = HkdfExpandLabel(hash, handshakeSecret, "s hs traffic", th, hlen);
  derived = HkdfExpandLabel(hash, handshakeSecret, "derived", emptyHash, hlen);
  masterSecret = HkdfExtract(hash, derived, zeros);
  KeyLog(s, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", hello.random, clientHandshakeTraffic);
  KeyLog(s, "SERVER_HANDSHAKE_TRAFFIC_SECRET", hello.random, serverHandshakeTraffic);
  if (auto set = sink.SetWriteSecret(Level::Handshake, suite, serverHandshakeTraffic); !set) {
    return Failure(alert::InternalError, set.error().Text());
  }
  if (auto set = sink.SetReadSecret(Level::Handshake, suite, clientHandshakeTraffic); !set) {
    return Failure(alert::InternalError, set.error().Text());
  }

  // EncryptedExtensions.
  std::vector<uint8_t> ee;
  ByteWriter ew(ee);
  size_t list = ew.Open(2);
  if (!alpn.empty()) {
    result.alpn = alpn;
    ticketAlpn = alpn;
    ew.U16(ext::ALPN);
    ew.U16(static_cast<uint16_t>(3 + alpn.size()));
    ew.U16(static_cast<uint16_t>(1 + alpn.size()));
    ew.U8(static_cast<uint8_t>(alpn.size()));
    ew.Text(alpn);
  }
  if (earlyData) {
    ew.U16(ext::EarlyData);
    ew.U16(0);
  }
  if (options.quicTransportParameters) {
    ew.U16(ext::QuicTransportParameters);
    ew.U16(static_cast<uint16_t>(options.quicTransportParameters->size()));
    ew.Bytes(*options.quicTransportParameters);
  }
  ew.Close(list, 2);
  if (auto sent = Send(Level::Handshake, Message(msg::EncryptedExtensions, ee)); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }

  const bool askClient = !resumed && options.checkClientCertificate != nullptr;
  if (askClient) {
    if (auto sent = SendCertificateRequest(); !sent) return sent;
  }
  if (!resumed) {
    if (auto sent = SendCertificate(*pair, schemes[0]); !sent) return sent;
  }
  auto finishedKey = HkdfExpandLabel(hash, serverHandshakeTraffic, "finished", {}, hlen);
  auto verify = Hmac(hash, finishedKey, transcript->Sum());
  if (auto sent = Send(Level::Handshake, Message(msg::Finished, verify)); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }
  th = transcript->Sum();
  clientAppTraffic = HkdfExpandLabel(hash, masterSecret, "c ap traffic", th, hlen);
  auto serverAppTraffic = HkdfExpandLabel(hash, masterSecret, "s ap traffic", th, hlen);
  exporterSecret = HkdfExpandLabel(hash, masterSecret, "exp master", th, hlen);
  if (auto set = sink.SetWriteSecret(Level::Application, suite, serverAppTraffic); !set) {
    return Failure(alert::InternalError, set.error().Text());
  }
  state = askClient ? ServerState::WaitClientCertificate : ServerState::WaitFinished;
  return {};
}

Status ServerHandshake::Impl::SendCertificateRequest() {
  // An empty request context (the main handshake's), and the schemes we can check.
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(ext::SignatureAlgorithms);
  w.U16(static_cast<uint16_t>(2 + 2 * std::size(kClientCertificateSchemes)));
  w.U16(static_cast<uint16_t>(2 * std::size(kClientCertificateSchemes)));
  for (uint16_t scheme : kClientCertificateSchemes) w.U16(scheme);
  w.Close(exts, 2);
  if (auto sent = Send(Level::Handshake, Message(msg::CertificateRequest, body)); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }
  return {};
}

Status ServerHandshake::Impl::HandleClientCertificate(std::span<const uint8_t> body) {
  ByteReader r(body), list;
  std::span<const uint8_t> context;
  if (!r.Prefixed8(context) || !r.Prefixed24(list) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed client certificate message");
  }
  if (!context.empty()) {
    return Failure(alert::IllegalParameter, "tls: client certificate for another request");
  }
  std::vector<Certificate> chain;
  while (!list.Empty()) {
    std::span<const uint8_t> der, exts;
    if (!list.Prefixed24(der) || der.empty() || !list.Prefixed16(exts)) {
      return Failure(alert::DecodeError, "tls: malformed client certificate entry");
    }
    if (chain.size() >= 16) {
      return Failure(alert::BadCertificate, "tls: too many client certificates");
    }
    auto cert = Certificate::ParseDER(der);
    if (!cert) return Failure(alert::BadCertificate, "tls: failed to parse client certificate");
    chain.push_back(std::move(*cert));
    clientChain.emplace_back(der.begin(), der.end());
  }
  if (chain.empty()) {
    return Failure(alert::CertificateRequired, "tls: client didn't provide a certificate");
  }
  result.peerCertificates = std::move(chain);
  state = ServerState::WaitClientCertificateVerify;
  return {};
}

Status ServerHandshake::Impl::HandleClientCertificateVerify(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
  if (!r.U16(scheme) || !r.Prefixed16(signature) || !r.Empty()) {
    return Failure(alert::DecodeError, "tls: malformed client certificate verify");
  }
  if (std::ranges::find(kClientCertificateSchemes, scheme) == std::end(kClientCertificateSchemes)) {
    return Failure(alert::IllegalParameter,
                   "tls: client certificate used with invalid signature algorithm");
  }
  auto content = SignedContent13(false, transcript->Sum());
  if (auto ok = VerifySignature(scheme, result.peerCertificates[0], content, signature, false);
      !ok) {
    return Failure(alert::DecryptError, ok.error().Text());
  }
  if (auto refused = options.checkClientCertificate(clientChain)) {
    return Failure(*refused, "tls: client certificate refused");
  }
  state = ServerState::WaitFinished;
  return {};
}

Status ServerHandshake::Impl::SendCertificate(const KeyPair& pair, uint16_t scheme) {
  // Certificate, compressed when both sides can.
  std::vector<uint8_t> cert;
  ByteWriter cw(cert);
  cw.U8(0);
  size_t chain = cw.Open(3);
  for (const auto& c : pair.Chain) {
    size_t der = cw.Open(3);
    cw.Bytes(c.Raw());
    cw.Close(der, 3);
    cw.U16(0);
  }
  cw.Close(chain, 3);
  uint16_t algorithm = 0;
  for (uint16_t a : hello.certCompression) {
    if (std::ranges::find(options.certCompression, a) != options.certCompression.end()) {
      algorithm = a;
      break;
    }
  }
  std::vector<uint8_t> certMessage;
  if (algorithm != 0) {
    auto compressed = CompressCertificate(algorithm, cert);
    if (!compressed) return Failure(alert::InternalError, compressed.error().Text());
    std::vector<uint8_t> cc;
    ByteWriter ccw(cc);
    ccw.U16(algorithm);
    ccw.U24(static_cast<uint32_t>(cert.size()));
    ccw.U24(static_cast<uint32_t>(compressed->size()));
    ccw.Bytes(*compressed);
    certMessage = Message(msg::CompressedCertificate, cc);
  } else {
    certMessage = Message(msg::Certificate, cert);
  }
  if (auto sent = Send(Level::Handshake, certMessage); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }
  auto signature = SignMessage(scheme, *pair.Key, SignedContent13(true, transcript->Sum()));
  if (!signature) return Failure(alert::InternalError, signature.error().Text());
  std::vector<uint8_t> cv;
  ByteWriter vw(cv);
  vw.U16(scheme);
  vw.U16(static_cast<uint16_t>(signature->size()));
  vw.Bytes(*signature);
  if (auto sent = Send(Level::Handshake, Message(msg::CertificateVerify, cv)); !sent) {
    return Failure(alert::InternalError, sent.error().Text());
  }
  return {};
}

Status ServerHandshake::Impl::HandleFinished(std::span<const uint8_t> body) {
  size_t hlen = HashSize(hash);
  auto key = HkdfExpandLabel(hash, clientHandshakeTraffic, "finished", {}, hlen);
  if (!ConstantTimeEqual(Hmac(hash, key, transcript->Sum()), body)) {
    return Failure(alert::DecryptError, "tls: invalid client finished hash");
  }
  if (auto set = sink.SetReadSecret(Level::Application, suite, clientAppTraffic); !set) {
    return Failure(alert::InternalError, set.error().Text());
  }
  state = ServerState::Connected;
  return {};
}

ServerHandshake::ServerHandshake(ServerOptions options, HandshakeSink& sink)
    : impl_(std::make_unique<Impl>(std::move(options), sink)) {}
ServerHandshake::~ServerHandshake() = default;

Status ServerHandshake::Receive(Level level, std::span<const uint8_t> bytes) {
  Impl& i = *impl_;
  if (i.state == ServerState::Failed) return Fail("tls: handshake failed earlier");
  i.pending.insert(i.pending.end(), bytes.begin(), bytes.end());
  while (i.pending.size() >= 4) {
    size_t len = static_cast<size_t>(i.pending[1]) << 16 | static_cast<size_t>(i.pending[2]) << 8 |
                 i.pending[3];
    if (len > 64 * 1024) return i.Failure(alert::DecodeError, "tls: handshake message too large");
    if (i.pending.size() < 4 + len) break;
    std::vector<uint8_t> message(i.pending.begin(),
                                 i.pending.begin() + static_cast<std::ptrdiff_t>(4 + len));
    i.pending.erase(i.pending.begin(), i.pending.begin() + static_cast<std::ptrdiff_t>(4 + len));
    uint8_t type = message[0];
    Status handled;
    if (type == msg::ClientHello && i.state == ServerState::WaitClientHello &&
        level == Level::Initial) {
      handled = i.HandleClientHello(message);
    } else if (type == msg::Certificate && i.state == ServerState::WaitClientCertificate &&
               level == Level::Handshake) {
      handled = i.HandleClientCertificate(std::span<const uint8_t>(message).subspan(4));
      if (handled) i.transcript->Update(message);
    } else if (type == msg::CertificateVerify &&
               i.state == ServerState::WaitClientCertificateVerify && level == Level::Handshake) {
      // Signed over the transcript up to the certificate, so checked before it is added.
      handled = i.HandleClientCertificateVerify(std::span<const uint8_t>(message).subspan(4));
      if (handled) i.transcript->Update(message);
    } else if (type == msg::Finished && i.state == ServerState::WaitFinished &&
               level == Level::Handshake) {
      handled = i.HandleFinished(std::span<const uint8_t>(message).subspan(4));
      if (handled) i.transcript->Update(message);
      if (handled && i.options.tickets) {
        if (auto sent = i.SendTicket(); !sent) {
          return i.Failure(alert::InternalError, sent.error().Text());
        }
      }
    } else {
      handled = i.Failure(alert::UnexpectedMessage, "tls: unexpected handshake message");
    }
    if (!handled) return handled;
  }
  return {};
}

bool ServerHandshake::Complete() const {
  return impl_->state == ServerState::Connected;
}
std::optional<uint8_t> ServerHandshake::Alert() const {
  return impl_->alertToSend;
}
const Negotiated& ServerHandshake::Result() const {
  return impl_->result;
}
const ParsedClientHello* ServerHandshake::ClientHello() const {
  return impl_->state == ServerState::WaitClientHello ? nullptr : &impl_->hello;
}

tessik::Result<std::vector<uint8_t>> ServerHandshake::ExportKeyingMaterial(
    std::string_view label, std::optional<std::span<const uint8_t>> context, size_t length) const {
  const Impl& i = *impl_;
  if (i.state != ServerState::Connected) return Fail("tls: handshake not complete");
  size_t hlen = HashSize(i.hash);
  auto secret = HkdfExpandLabel(i.hash, i.exporterSecret, label, Digest(i.hash, {}), hlen);
  auto ctxHash = Digest(i.hash, context ? *context : std::span<const uint8_t>());
  return HkdfExpandLabel(i.hash, secret, "exporter", ctxHash, length);
}

}  // namespace tessik::tls::engine
