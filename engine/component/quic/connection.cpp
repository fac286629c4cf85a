// The QUIC connection: packets in, packets out, loss recovery and the connection's task.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/quic/conn_impl.h"
#include "component/quic/wire.h"
#include "component/tls/engine/ech_client.h"
#include "component/tls/engine/presets.h"
#include "log/log.h"

namespace tessik::quic::detail {

namespace engine = tls::engine;
namespace te = transport_error;

namespace {

constexpr size_t kTagSize = 16;
constexpr int64_t kMs = 1'000'000;

Space SpaceOf(engine::Level level) {
  switch (level) {
    case engine::Level::Initial:
      return kInitial;
    case engine::Level::Handshake:
      return kHandshake;
    default:
      return kApp;
  }
}

bool IsUni(uint64_t id) {
  return (id & 2) != 0;
}
bool ServerInitiated(uint64_t id) {
  return (id & 1) != 0;
}

uint64_t DecodePn(uint64_t largest, uint64_t truncated, size_t pnLen) {
  uint64_t expected = largest + 1;
  uint64_t win = uint64_t{1} << (pnLen * 8);
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

net::Deadline ToDeadline(int64_t nanos) {
  if (nanos == 0) return net::kNoDeadline;
  return net::Deadline(std::chrono::nanoseconds(nanos));
}

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<Endpoint> ep, bool isServer, Config cfg,
                   std::shared_ptr<const tls::TlsSettings> tls, size_t shardIndex)
    : endpoint(std::move(ep)),
      shard(shardIndex),
      executor(endpoint->ShardExecutor(shardIndex)),
      server(isServer),
      config(cfg),
      tlsSettings(std::move(tls)) {
  config.packetSize = std::clamp<uint16_t>(config.packetSize, 1200, 1452);
  mtu = config.packetSize;
  mtuFailed = 1453;
  cc = NewDefaultController(false, config.packetSize);
  cc->SetRTTStatsProvider(&rtt);
  localCid = endpoint->NewCid(shard);
  startTime = MonotonicNanos();
  lastReceived = startTime;
  connWindow = config.initialConnectionWindow;
  localMaxData = connWindow;
  localMaxBidi = std::min<uint64_t>(config.maxIncomingStreams, uint64_t{1} << 60);
  localMaxUni = std::min<uint64_t>(config.maxIncomingUniStreams, uint64_t{1} << 60);
  localParams.maxIdleTimeoutMs = static_cast<uint64_t>(config.maxIdleTimeout.count());
  // What we take: the largest size discovery may find, or the fixed size without it.
  localParams.maxUdpPayloadSize = config.disablePathMtuDiscovery ? config.packetSize : 1452;
  localParams.initialMaxData = localMaxData;
  localParams.initialMaxStreamDataBidiLocal = config.initialStreamWindow;
  localParams.initialMaxStreamDataBidiRemote = config.initialStreamWindow;
  localParams.initialMaxStreamDataUni = config.initialStreamWindow;
  localParams.initialMaxStreamsBidi = localMaxBidi;
  localParams.initialMaxStreamsUni = localMaxUni;
  localParams.activeConnectionIdLimit = kMaxIssuedCids;
  localParams.initialSourceConnectionId = localCid;
  if (config.enableDatagrams) {
    localParams.maxDatagramFrameSize = std::clamp<uint64_t>(config.maxDatagramFrameSize, 1, 65535);
  }
  localParams.disableActiveMigration = isServer && config.disableMigration;
}

ConnImpl::~ConnImpl() = default;

// ---------------------------------------------------------------- handshake

Status ConnImpl::WriteMessage(engine::Level level, std::span<const uint8_t> message) {
  spaces[SpaceOf(level)].cryptoSend.Append(message);
  return {};
}

Status ConnImpl::SetReadSecret(engine::Level level, uint16_t suite,
                               std::span<const uint8_t> secret) {
  auto keys = PacketKeys::New(suite, secret);
  if (!keys) return Fail(keys.error());
  if (level == engine::Level::EarlyData) {
    zeroRttKeys = std::move(*keys);
    return {};
  }
  Space s = SpaceOf(level);
  if (s == kApp) {
    auto next = (*keys)->Next();
    if (!next) return Fail(next.error());
    nextReadKeys = std::move(*next);
  }
  spaces[s].readKeys = std::move(*keys);
  return {};
}

Status ConnImpl::SetWriteSecret(engine::Level level, uint16_t suite,
                                std::span<const uint8_t> secret) {
  auto keys = PacketKeys::New(suite, secret);
  if (!keys) return Fail(keys.error());
  if (level == engine::Level::EarlyData) {
    zeroRttKeys = std::move(*keys);
    return {};
  }
  // A client's 1-RTT keys end its 0-RTT: what is still unacknowledged goes again in 1-RTT.
  if (level == engine::Level::Application && !server) zeroRttKeys.reset();
  spaces[SpaceOf(level)].writeKeys = std::move(*keys);
  return {};
}

std::array<uint8_t, 16> ResetToken(std::span<const uint8_t, 32> key, std::span<const uint8_t> cid) {
  auto mac = engine::Hmac(engine::HashKind::SHA256, key, cid);
  std::array<uint8_t, 16> token{};
  std::copy_n(mac.begin(), token.size(), token.begin());
  return token;
}

Status ConnImpl::StartClient(const net::Addr& to, bool early) {
  remote = to;
  addressValidated = true;
  originalDcid.resize(8);
  engine::RandomBytes(originalDcid);
  remoteCid = originalDcid;
  auto secrets = DeriveInitialSecrets(originalDcid);
  auto w = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.client);
  auto r = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.server);
  if (!w || !r) return Fail("quic: cannot derive the Initial keys");
  spaces[kInitial].writeKeys = std::move(*w);
  spaces[kInitial].readKeys = std::move(*r);

  const tls::TlsSettings& s = *tlsSettings;
  if (s.NextProtos.empty()) return Fail("quic: an application protocol (ALPN) is required");
  if (s.ServerName.empty() && !s.InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be specified");
  }
  if (config.tokenStore) {
    if (auto kept = config.tokenStore->Pop(TokenOrigin())) token = std::move(*kept);
  }
  engine::ClientOptions options;
  options.settings = tlsSettings;
  options.sessionCache = config.sessionCache;
  options.sessionKey = TokenOrigin();
  auto hs = std::make_unique<engine::ClientHandshake>(std::move(options), *this);
  client = hs.get();
  handshaker = std::move(hs);
  helloContext = engine::HelloContextFor(s);
  helloContext.minVersion = tls::VersionTLS13;
  hello = engine::ClientHelloState{};
  if (config.helloIdentity && !config.helloIdentity->IsEmpty()) {
    auto preset = engine::PresetSpec(*config.helloIdentity, helloContext);
    if (!preset) return Fail(preset.error());
    hello.spec = std::move(*preset);
    engine::AdaptSpecForQuic(hello.spec, s.NextProtos);
  } else {
    hello.spec = engine::PlainSpec(s);
    if (auto* alpn = hello.spec.Find(engine::ext::ALPN)) alpn->protocols = s.NextProtos;
  }
  hello.spec.sessionId = false;  // QUIC has no middlebox compatibility mode
  hello.spec.extensions.push_back(
      engine::Extension::RawBody(engine::ext::QuicTransportParameters, localParams.Encode()));
  // A ticket is offered once (RFC 8446, appendix C.4): it leaves the cache here, and the
  // server's next ticket takes its place.
  std::shared_ptr<const engine::ClientSession> session;
  std::optional<TransportParameters> remembered;
  auto now = s.Now();
  if (config.sessionCache && !s.SessionTicketsDisabled &&
      s.EncryptedClientHelloConfigList.empty()) {
    session = config.sessionCache->Get(TokenOrigin());
    bool usable = session && session->version == tls::VersionTLS13 && now >= session->receivedAt &&
                  now - session->receivedAt < session->lifetime &&
                  std::ranges::find(hello.spec.cipherSuites, session->cipherSuite) !=
                      hello.spec.cipherSuites.end();
    if (session) config.sessionCache->Put(TokenOrigin(), nullptr);
    if (!usable) session.reset();
  }
  if (session) {
    if (early && session->maxEarlyData == 0xffffffff &&
        std::ranges::find(s.NextProtos, session->alpn) != s.NextProtos.end()) {
      auto params = TransportParameters::Decode(session->quicTransportParameters, true);
      if (params) {
        remembered = std::move(*params);
        hello.spec.extensions.push_back(engine::Extension::Empty(engine::ext::EarlyData));
      }
    }
    hello.spec.extensions.push_back(engine::Extension::Empty(engine::ext::PreSharedKey));
  }
  if (auto built = engine::BuildClientHello(hello, helloContext); !built) return built;
  if (!s.EncryptedClientHelloConfigList.empty()) {
    // The hello just built, transport parameters included, becomes the inner hello.
    auto sealed =
        engine::SealClientHelloInner(hello, s.EncryptedClientHelloConfigList, helloContext);
    if (!sealed) return sealed;
  } else if (session) {
    if (auto bound = engine::BindPsk(hello, *session, {}, now, helloContext); !bound) return bound;
  }
  if (auto started = client->Start(hello, helloContext); !started) return started;
  if (zeroRttKeys && remembered) {
    // 0-RTT goes within the limits the server gave the connection its ticket came from.
    peerParams.initialMaxData = remembered->initialMaxData;
    peerParams.initialMaxStreamDataBidiLocal = remembered->initialMaxStreamDataBidiLocal;
    peerParams.initialMaxStreamDataBidiRemote = remembered->initialMaxStreamDataBidiRemote;
    peerParams.initialMaxStreamDataUni = remembered->initialMaxStreamDataUni;
    peerParams.initialMaxStreamsBidi = remembered->initialMaxStreamsBidi;
    peerParams.initialMaxStreamsUni = remembered->initialMaxStreamsUni;
    peerMaxData = remembered->initialMaxData;
    peerMaxBidi = remembered->initialMaxStreamsBidi;
    peerMaxUni = remembered->initialMaxStreamsUni;
  } else {
    zeroRttKeys.reset();
  }
  return {};
}

std::vector<uint8_t> ConnImpl::EarlyDataContext() const {
  TransportParameters limits;
  limits.initialMaxData = localParams.initialMaxData;
  limits.initialMaxStreamDataBidiLocal = localParams.initialMaxStreamDataBidiLocal;
  limits.initialMaxStreamDataBidiRemote = localParams.initialMaxStreamDataBidiRemote;
  limits.initialMaxStreamDataUni = localParams.initialMaxStreamDataUni;
  limits.initialMaxStreamsBidi = localParams.initialMaxStreamsBidi;
  limits.initialMaxStreamsUni = localParams.initialMaxStreamsUni;
  limits.maxDatagramFrameSize = localParams.maxDatagramFrameSize;
  limits.activeConnectionIdLimit = localParams.activeConnectionIdLimit;
  return limits.Encode();
}

void ConnImpl::ResendZeroRtt() {
  auto& sp = spaces[kApp];
  for (auto& p : sp.sent) {
    if (p.inFlight) bytesInFlight -= p.size;
    OnPacketLost(kApp, p);
  }
  sp.sent.clear();
  sp.ackElicitingInFlight = 0;
  sp.lossTime = 0;
}

std::string ConnImpl::TokenOrigin() const {
  if (!tlsSettings->ServerName.empty()) return tlsSettings->ServerName;
  return remote.String();
}

Status ConnImpl::StartServer(const net::Addr& from, std::span<const uint8_t> dcid,
                             std::span<const uint8_t> clientScid,
                             std::optional<std::span<const uint8_t>> retriedFrom) {
  remote = from;
  // After our Retry the client's first destination is in the token, and the Initial keys
  // come from the ID the Retry gave it.
  if (retriedFrom) {
    originalDcid.assign(retriedFrom->begin(), retriedFrom->end());
    localParams.retrySourceConnectionId = std::vector<uint8_t>(dcid.begin(), dcid.end());
    addressValidated = true;
  } else {
    originalDcid.assign(dcid.begin(), dcid.end());
  }
  remoteCid.assign(clientScid.begin(), clientScid.end());
  auto secrets = DeriveInitialSecrets(dcid);
  auto w = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.server);
  auto r = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.client);
  if (!w || !r) return Fail("quic: cannot derive the Initial keys");
  spaces[kInitial].writeKeys = std::move(*w);
  spaces[kInitial].readKeys = std::move(*r);
  localParams.originalDestinationConnectionId = originalDcid;
  if (config.statelessResetKey) {
    localParams.statelessResetToken = ResetToken(*config.statelessResetKey, localCid);
  }
  engine::ServerOptions options;
  options.settings = tlsSettings;
  options.quicTransportParameters = localParams.Encode();
  options.tickets = endpoint->Tickets();
  options.allowEarlyData = config.allow0Rtt;
  options.earlyDataContext = EarlyDataContext();
  options.checkClientCertificate = config.checkClientCertificate;
  handshaker = std::make_unique<engine::ServerHandshake>(std::move(options), *this);
  return {};
}

bool ConnImpl::ApplyPeerParameters() {
  const auto& raw = handshaker->Result().quicTransportParameters;
  if (peerParamsApplied || raw.empty()) return true;
  auto params = TransportParameters::Decode(raw, !server);
  if (!params) {
    TransportError(te::TransportParameter, 0, params.error().Text());
    return false;
  }
  peerParams = std::move(*params);
  peerParamsApplied = true;
  if (!server) {
    if (!peerParams.originalDestinationConnectionId ||
        *peerParams.originalDestinationConnectionId != originalDcid) {
      TransportError(te::TransportParameter, 0, "original_destination_connection_id mismatch");
      return false;
    }
    if (retried &&
        (!peerParams.retrySourceConnectionId || *peerParams.retrySourceConnectionId != retryScid)) {
      TransportError(te::TransportParameter, 0, "retry_source_connection_id mismatch");
      return false;
    }
  }
  if (!peerParams.initialSourceConnectionId || *peerParams.initialSourceConnectionId != remoteCid) {
    TransportError(te::TransportParameter, 0, "initial_source_connection_id mismatch");
    return false;
  }
  peerMaxData = peerParams.initialMaxData;
  peerMaxBidi = peerParams.initialMaxStreamsBidi;
  peerMaxUni = peerParams.initialMaxStreamsUni;
  rtt.SetMaxAckDelay(static_cast<int64_t>(peerParams.maxAckDelayMs) * kMs);
  const auto& negotiated = handshaker->Result();
  if (!server && negotiated.earlyDataOffered) {
    // Streams opened as 0-RTT move to the limits of this handshake. A server that took the
    // early data may not lower them (RFC 9000, section 7.4.1); one that refused it may, and
    // what went as 0-RTT goes again in 1-RTT when the new limits still cover it.
    bool accepted = negotiated.earlyDataAccepted;
    bool covered = sentData <= peerMaxData && nextBidi <= peerMaxBidi && nextUni <= peerMaxUni;
    for (auto& [id, st] : streams) {
      if (!st->local) continue;
      uint64_t limit = IsUni(id) ? peerParams.initialMaxStreamDataUni
                                 : peerParams.initialMaxStreamDataBidiRemote;
      if (st->send.sent > limit) covered = false;
      st->peerMaxData = accepted ? std::max(st->peerMaxData, limit) : limit;
    }
    if (!accepted) {
      zeroRttKeys.reset();
      ResendZeroRtt();
    }
    if (!covered && accepted) {
      TransportError(te::ProtocolViolation, 0, "0-RTT limits reduced");
      return false;
    }
    if (!covered) {
      CloseLocal(false, te::NoError, 0, "0-RTT rejected");
      endError = Err0RttRejected();
      return false;
    }
  }
  openBidiSignal.Notify();
  openUniSignal.Notify();
  return true;
}

void ConnImpl::AfterHandshakeInput() {
  if (!ApplyPeerParameters()) return;
  if (!handshakeComplete && handshaker->Complete()) {
    if (handshaker->Result().alpn.empty()) {
      TransportError(te::Crypto + engine::alert::NoApplicationProtocol, 0x06,
                     "no application protocol");
      return;
    }
    if (!peerParamsApplied) {
      TransportError(te::TransportParameter, 0, "missing transport parameters");
      return;
    }
    handshakeComplete = true;
    phase = ConnPhase::Established;
    if (server) {
      handshakeConfirmed = true;
      handshakeDonePending = true;
      newTokenPending = true;
      DiscardSpace(kHandshake);
      IssueCids();
    }
    handshakeSignal.Notify();
    endpoint->OnHandshakeComplete(shared_from_this());
  }
}

// ---------------------------------------------------------------- receiving

void ConnImpl::OnDatagram(std::span<uint8_t> datagram, const net::Addr& from,
                          int64_t batchReceivedAt) {
  if (phase == ConnPhase::Ended) return;
  receivedAt = batchReceivedAt != 0 ? batchReceivedAt : MonotonicNanos();
  bytesReceived += datagram.size();
  while (!datagram.empty() && phase != ConnPhase::Ended) {
    if (datagram[0] & 0x80) {
      if (!HandleLongPacket(datagram, from)) break;
    } else {
      HandleShortPacket(datagram, from);
      break;
    }
  }
  Wake();
}

void ConnImpl::OnDatagramRun(std::span<uint8_t> run, size_t segment, const net::Addr& from,
                             int64_t batchReceivedAt) {
  auto& sp = spaces[kApp];
  size_t pnOffset = 1 + localCid.size();
  runSamples.clear();
  runMasked.clear();
  for (size_t at = 0, k = 0; at < run.size(); at += segment, ++k) {
    std::span<uint8_t> d = run.subspan(at, std::min(segment, run.size() - at));
    if (sp.readKeys && (d[0] & 0x80) == 0 && d.size() >= pnOffset + 4 + 16) {
      runSamples.push_back(d.data() + pnOffset + 4);
      runMasked.push_back(k);
    }
  }
  runMasks.resize(runSamples.size());
  // The 1-RTT header protection key stays for the connection's life (a key update keeps it),
  // so masks made before the first packet is handled fit every later one.
  if (!runSamples.empty() && !sp.readKeys->MaskMany(runSamples, runMasks)) runMasked.clear();
  size_t next = 0;
  for (size_t at = 0, k = 0; at < run.size() && phase != ConnPhase::Ended; at += segment, ++k) {
    if (next < runMasked.size() && runMasked[next] == k) runMask = &runMasks[next++];
    OnDatagram(run.subspan(at, std::min(segment, run.size() - at)), from, batchReceivedAt);
    runMask = nullptr;
  }
}

bool ConnImpl::Unprotect(Space space, std::span<uint8_t> packet, size_t pnOffset, PacketKeys& keys,
                         bool shortHeader, uint64_t& pn, size_t& headerLen) {
  if (packet.size() < pnOffset + 4 + 16) return false;
  std::array<uint8_t, 5> mask{};
  if (shortHeader && runMask != nullptr) {
    mask = *runMask;
    runMask = nullptr;
  } else if (!keys.Mask(packet.subspan(pnOffset + 4, 16), mask)) {
    return false;
  }
  // The header is unmasked in place: it is the AEAD's associated data as sent.
  packet[0] ^= mask[0] & (shortHeader ? 0x1f : 0x0f);
  size_t pnLen = (packet[0] & 0x03) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    packet[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pnOffset + i];
  }
  auto& sp = spaces[space];
  pn = sp.largestReceived ? DecodePn(*sp.largestReceived, truncated, pnLen) : truncated;
  headerLen = pnOffset + pnLen;
  return true;
}

bool ConnImpl::HandleLongPacket(std::span<uint8_t>& datagram, const net::Addr& from) {
  LongHeader h;
  if (!ParseLongHeader(datagram, h)) return false;
  Reader r(datagram);
  r.Skip(h.end);
  uint8_t first = h.first;
  uint32_t version = h.version;
  std::span<const uint8_t> scid = h.scid;
  if (version == 0) {
    if (!server && !receivedFirstPacket) HandleVersionNegotiation(datagram);
    return false;
  }
  if (version != kVersion1) return false;
  uint8_t type = (first >> 4) & 0x03;
  if (type == 3) {  // Retry
    if (!server) HandleRetry(datagram, scid);
    return false;
  }
  Space space = type == 0 ? kInitial : type == 2 ? kHandshake : kApp;
  if (type == 0) {
    std::span<const uint8_t> tok;
    if (!r.Prefixed(tok)) return false;
  }
  uint64_t length = 0;
  if (!r.Varint(length) || length > r.Left()) return false;
  size_t pnOffset = r.Pos();
  size_t total = pnOffset + static_cast<size_t>(length);
  std::span<uint8_t> packet = datagram.first(total);
  datagram = datagram.subspan(total);
  auto& sp = spaces[space];
  // 0-RTT packets are read by a server that took the early data, into the 1-RTT space.
  bool zeroRtt = type == 1;
  PacketKeys* keys = zeroRtt ? (server ? zeroRttKeys.get() : nullptr) : sp.readKeys.get();
  if (sp.discarded || keys == nullptr) return true;
  uint64_t pn = 0;
  size_t headerLen = 0;
  if (!Unprotect(space, packet, pnOffset, *keys, false, pn, headerLen)) return true;
  uint8_t firstByte = packet[0];
  auto header = packet.first(headerLen);
  std::span<uint8_t> payload = packet.subspan(headerLen);
  if (!keys->Open(pn, header, payload)) return true;
  if ((firstByte & 0x0c) != 0) {
    TransportError(te::ProtocolViolation, 0, "reserved bits set");
    return false;
  }
  if (!server && !receivedFirstPacket) {
    // The server's chosen connection ID replaces the one we made up.
    remoteCid.assign(scid.begin(), scid.end());
  }
  receivedFirstPacket = true;
  if (server && space == kHandshake) {
    // A Handshake packet proves the address, and its keys end the Initial space even when
    // a Retry or a token proved the address first: the client has dropped its Initial keys
    // by now, so an Initial of ours it never acknowledged would keep a probe timer armed
    // that always fires before the one of the 1-RTT data and so hides its losses.
    addressValidated = true;
    DiscardSpace(kInitial);
  }
  ProcessPayload(space, pn, payload.first(payload.size() - kTagSize), from, zeroRtt);
  return true;
}

bool ConnImpl::HandleShortPacket(std::span<uint8_t> packet, const net::Addr& from) {
  auto& sp = spaces[kApp];
  size_t pnOffset = 1 + localCid.size();
  if (!sp.readKeys || packet.size() < pnOffset) return false;
  uint64_t pn = 0;
  size_t headerLen = 0;
  if (!Unprotect(kApp, packet, pnOffset, *sp.readKeys, true, pn, headerLen)) return false;
  uint8_t firstByte = packet[0];
  auto header = packet.first(headerLen);
  bool phaseBit = (firstByte & 0x04) != 0;
  bool opened = false;
  bool rotated = false;
  if (phaseBit == keyPhase) {
    opened = sp.readKeys->Open(pn, header, packet.subspan(headerLen));
  } else if (prevReadKeys && pn < firstPnOfPhase) {
    opened = prevReadKeys->Open(pn, header, packet.subspan(headerLen));
  } else if (nextReadKeys && handshakeConfirmed) {
    opened = nextReadKeys->Open(pn, header, packet.subspan(headerLen));
    rotated = opened;
  }
  if (!opened) {
    // A stateless reset ends with the token the peer gave us.
    if (IsStatelessReset(packet)) {
      closeInfo = CloseInfo{};
      closeInfo->remote = true;
      closeInfo->statelessReset = true;
      endError = ErrStatelessReset();
      phase = ConnPhase::Ended;
    }
    return false;
  }
  if ((firstByte & 0x18) != 0) {
    TransportError(te::ProtocolViolation, 0, "reserved bits set");
    return false;
  }
  if (rotated) {
    // The peer updated its keys: ours follow (RFC 9001, section 6.2).
    prevReadKeys = std::move(sp.readKeys);
    sp.readKeys = std::move(nextReadKeys);
    auto next = sp.readKeys->Next();
    if (next) nextReadKeys = std::move(*next);
    firstPnOfPhase = pn;
    if (keyPhase == phaseBit) {
      // We started this update: nothing more to change.
    } else {
      keyPhase = phaseBit;
      auto w = sp.writeKeys->Next();
      if (w) sp.writeKeys = std::move(*w);
    }
  }
  ProcessPayload(kApp, pn, packet.subspan(headerLen, packet.size() - headerLen - kTagSize), from);
  return true;
}

void ConnImpl::OnPeerAddressChange(const net::Addr& from) {
  if (!pathChallenge) previousRemote = remote;  // the address in use was validated
  remote = from;
  std::array<uint8_t, 8> challenge{};
  engine::RandomBytes(challenge);
  pathChallenge = challenge;
  pathChallengePending = true;
  pathBytesReceived = 0;
  pathBytesSent = 0;
  int64_t pto = rtt.Pto(true);
  pathValidationDeadline = MonotonicNanos() + std::max<int64_t>(3 * pto, 600 * kMs);
}

size_t ConnImpl::NextMtuProbe() const {
  if (config.disablePathMtuDiscovery || !handshakeConfirmed || mtuProbeSize != 0 ||
      phase != ConnPhase::Established) {
    return 0;
  }
  size_t ceiling = mtuFailed - 1;
  if (peerParamsApplied && peerParams.maxUdpPayloadSize < ceiling) {
    ceiling = static_cast<size_t>(peerParams.maxUdpPayloadSize);
  }
  if (ceiling <= mtu + 8) return 0;  // close enough
  // The ceiling first (it passes on most paths), then halves of what is left.
  return mtuFailed == 1453 ? ceiling : (mtu + ceiling + 1) / 2;
}

void ConnImpl::OnMtuProbeResult(size_t size, bool acked) {
  if (size != mtuProbeSize) return;
  mtuProbeSize = 0;
  if (acked) {
    if (size > mtu) {
      mtu = size;
      cc->SetMaxDatagramSize(static_cast<int64_t>(MaxPacket()));
    }
  } else {
    mtuFailed = std::min(mtuFailed, size);
  }
  Wake();
}

void ConnImpl::HandleVersionNegotiation(std::span<const uint8_t> packet) {
  LongHeader h;
  if (!ParseLongHeader(packet, h)) return;
  if (!std::equal(h.dcid.begin(), h.dcid.end(), localCid.begin(), localCid.end())) return;
  Reader r(packet);
  r.Skip(h.end);
  uint32_t v = 0;
  while (r.U32(v)) {
    if (v == kVersion1) return;  // a VN that lists ours is to be ignored
  }
  closeInfo = CloseInfo{};
  closeInfo->remote = true;
  endError = Error::New("quic: the server supports no version of ours");
  phase = ConnPhase::Ended;
}

void ConnImpl::HandleRetry(std::span<const uint8_t> packet, std::span<const uint8_t> scid) {
  if (retried || receivedFirstPacket || packet.size() < 16 + 7) return;
  auto expected = RetryIntegrityTag(originalDcid, packet.first(packet.size() - 16));
  if (!std::equal(expected.begin(), expected.end(), packet.end() - 16)) return;
  LongHeader h;
  if (!ParseLongHeader(packet, h) || packet.size() < h.end + 16) return;
  token.assign(packet.begin() + static_cast<std::ptrdiff_t>(h.end), packet.end() - 16);
  if (token.empty()) return;
  retried = true;
  retryScid.assign(scid.begin(), scid.end());
  remoteCid = retryScid;
  // New Initial keys from the new destination; the ClientHello goes again from offset 0.
  auto secrets = DeriveInitialSecrets(remoteCid);
  auto& sp = spaces[kInitial];
  auto w = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.client);
  auto rk = PacketKeys::New(engine::TLS_AES_128_GCM_SHA256, secrets.server);
  if (!w || !rk) return;
  sp.writeKeys = std::move(*w);
  sp.readKeys = std::move(*rk);
  for (auto& p : sp.sent) {
    if (p.inFlight) bytesInFlight -= p.size;
  }
  sp.sent.clear();
  sp.ackElicitingInFlight = 0;
  sp.cryptoSend.lost.Insert(sp.cryptoSend.base, sp.cryptoSend.sent);
  sp.cryptoSend.acked.Clear();
  // The server dropped our 0-RTT packets along with the Initial it answered.
  if (zeroRttKeys) ResendZeroRtt();
  ptoCount = 0;
}

void ConnImpl::TransportError(uint64_t code, uint64_t frameType, std::string reason) {
  CloseLocal(false, code, frameType, std::move(reason));
}

StreamState* ConnImpl::FindStream(uint64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

StreamState* ConnImpl::PeerStream(uint64_t id, bool& error) {
  error = false;
  if (auto* s = FindStream(id)) return s;
  bool local = ServerInitiated(id) == server;
  uint64_t seq = id >> 2;
  bool uni = IsUni(id);
  if (local) {
    uint64_t next = uni ? nextUni : nextBidi;
    if (seq >= next) {
      TransportError(te::StreamState, 0, "frame for a stream we did not open");
      error = true;
    }
    return nullptr;  // closed already
  }
  uint64_t& opened = uni ? peerOpenedUni : peerOpenedBidi;
  uint64_t limit = uni ? localMaxUni : localMaxBidi;
  if (seq >= limit) {
    TransportError(te::StreamLimit, 0, "stream limit exceeded");
    error = true;
    return nullptr;
  }
  if (seq < opened) return nullptr;  // opened before and closed
  StreamState* last = nullptr;
  for (uint64_t k = opened; k <= seq; ++k) {
    uint64_t sid = (k << 2) | (id & 3);
    auto st = std::make_unique<StreamState>();
    st->id = sid;
    st->local = false;
    st->canSend = !uni;
    st->handleOpen = false;
    st->peerMaxData = peerParams.initialMaxStreamDataBidiLocal;
    st->window = config.initialStreamWindow;
    st->maxDataSent = config.initialStreamWindow;
    last = st.get();
    streams.emplace(sid, std::move(st));
    (uni ? acceptUni : acceptBidi).push_back(sid);
  }
  opened = seq + 1;
  acceptSignal.Notify();
  return last;
}

bool ConnImpl::HandleStreamFrame(uint64_t id, uint64_t offset, std::span<const uint8_t> data,
                                 bool fin) {
  if (ServerInitiated(id) == server && IsUni(id)) {
    TransportError(te::StreamState, 0x08, "data on a send-only stream");
    return false;
  }
  uint64_t end = offset + data.size();
  if (end > kMaxVarint) {
    TransportError(te::FrameEncoding, 0x08, "stream offset too large");
    return false;
  }
  bool error = false;
  StreamState* s = PeerStream(id, error);
  if (error) return false;
  if (s == nullptr) return true;
  if (s->peerResetCode) return true;
  if (s->finalSize && (end > *s->finalSize || (fin && end != *s->finalSize))) {
    TransportError(te::FinalSize, 0x08, "data past the final size");
    return false;
  }
  if (fin) {
    if (end < s->recv.highest) {
      TransportError(te::FinalSize, 0x08, "final size below data received");
      return false;
    }
    s->finalSize = end;
  }
  if (end > s->maxDataSent) {
    TransportError(te::FlowControl, 0x08, "stream flow control exceeded");
    return false;
  }
  if (end > s->recv.highest) {
    recvHighest += end - s->recv.highest;
    if (recvHighest > localMaxData) {
      TransportError(te::FlowControl, 0x08, "connection flow control exceeded");
      return false;
    }
  }
  if (s->stopSendingCode) {
    // We stopped reading: keep none of the bytes, and give their credit back at once.
    s->recv.highest = std::max(s->recv.highest, end);
    ReturnCredit(*s, s->recv.highest);
    s->readable.Notify();
    MaybeCollect(*s);
    return true;
  }
  s->recv.Insert(offset, data);
  s->readable.Notify();
  return true;
}

bool ConnImpl::HandleCrypto(Space space, uint64_t offset, std::span<const uint8_t> data) {
  auto& buf = spaces[space].cryptoRecv;
  if (offset + data.size() > buf.readOffset + 64 * 1024) {
    TransportError(te::CryptoBufferExceeded, 0x06, "crypto data too far ahead");
    return false;
  }
  buf.Insert(offset, data);
  if (buf.Available() == 0) return true;
  std::vector<uint8_t> bytes(buf.Available());
  buf.Take(bytes);
  engine::Level level = space == kInitial     ? engine::Level::Initial
                        : space == kHandshake ? engine::Level::Handshake
                                              : engine::Level::Application;
  if (auto received = handshaker->Receive(level, bytes); !received) {
    uint8_t alert = handshaker->Alert().value_or(engine::alert::InternalError);
    TransportError(te::Crypto + alert, 0x06, received.error().Text());
    return false;
  }
  AfterHandshakeInput();
  return phase != ConnPhase::Closing && phase != ConnPhase::Ended;
}

void ConnImpl::ProcessPayload(Space space, uint64_t pn, std::span<const uint8_t> payload,
                              const net::Addr& from, bool zeroRtt) {
  auto& sp = spaces[space];
  if (sp.received.Contains(pn)) return;  // a duplicate
  int64_t now = receivedAt;
  lastReceived = now;
  if (phase == ConnPhase::Closing) {
    // Answer with the close again, a few times at most.
    if (closeResends < 4) {
      closeFramePending = true;
      ++closeResends;
    }
    return;
  }
  if (phase == ConnPhase::Draining) return;
  if (server && !(from == remote) && handshakeComplete && space == kApp &&
      (!sp.largestReceived || pn > *sp.largestReceived)) {
    // Only the highest-numbered packet moves the path: a late one from the old address
    // does not move it back.
    OnPeerAddressChange(from);
  }
  if (server && pathChallenge && from == remote) pathBytesReceived += payload.size();
  if (payload.empty()) {
    TransportError(te::ProtocolViolation, 0, "packet without frames");
    return;
  }
  bool ackEliciting = false;
  Reader r(payload);
  while (!r.Empty()) {
    uint64_t type = 0;
    if (!r.Varint(type)) {
      TransportError(te::FrameEncoding, 0, "bad frame type");
      return;
    }
    bool handshakeSpaceOk = type == 0x00 || type == 0x01 || type == 0x02 || type == 0x03 ||
                            type == 0x06 || type == 0x1c;
    if (space != kApp && !handshakeSpaceOk) {
      TransportError(te::ProtocolViolation, type, "frame not allowed at this level");
      return;
    }
    // RFC 9000, section 12.4: what a client cannot send before it has 1-RTT keys.
    bool zeroRttForbidden = type == 0x02 || type == 0x03 || type == 0x06 || type == 0x07 ||
                            type == 0x1b || type == 0x1e;
    if (zeroRtt && zeroRttForbidden) {
      TransportError(te::ProtocolViolation, type, "frame not allowed in 0-RTT");
      return;
    }
    if (type != 0x00 && type != 0x02 && type != 0x03 && type != 0x1c && type != 0x1d) {
      ackEliciting = true;
    }
    auto bad = [&]() { TransportError(te::FrameEncoding, type, "malformed frame"); };
    switch (type) {
      case 0x00: {
        // Padding runs to the next non-zero byte.
        while (!r.Empty() && r.Rest()[0] == 0) r.Skip(1);
        break;
      }
      case 0x01:
        break;
      case 0x02:
      case 0x03:
        if (!HandleAck(space, r, type == 0x03)) return;
        break;
      case 0x04: {
        uint64_t id = 0, code = 0, finalSize = 0;
        if (!r.Varint(id) || !r.Varint(code) || !r.Varint(finalSize)) return bad();
        if (ServerInitiated(id) == server && IsUni(id)) {
          return TransportError(te::StreamState, type, "reset of a send-only stream");
        }
        bool error = false;
        StreamState* s = PeerStream(id, error);
        if (error) return;
        if (s == nullptr) break;
        if ((s->finalSize && *s->finalSize != finalSize) || finalSize < s->recv.highest) {
          return TransportError(te::FinalSize, type, "reset with a changed final size");
        }
        if (finalSize > s->recv.highest) {
          recvHighest += finalSize - s->recv.highest;
          s->recv.highest = finalSize;
          if (recvHighest > localMaxData) {
            return TransportError(te::FlowControl, type, "connection flow control exceeded");
          }
        }
        s->finalSize = finalSize;
        if (!s->peerResetCode) s->peerResetCode = code;
        // Bytes never read still count as consumed for the connection's credit.
        ReturnCredit(*s, finalSize);
        s->readable.Notify();
        MaybeCollect(*s);
        break;
      }
      case 0x05: {
        uint64_t id = 0, code = 0;
        if (!r.Varint(id) || !r.Varint(code)) return bad();
        if (ServerInitiated(id) != server && IsUni(id)) {
          return TransportError(te::StreamState, type, "stop of a receive-only stream");
        }
        bool error = false;
        StreamState* s = PeerStream(id, error);
        if (error) return;
        if (s == nullptr) break;
        if (!s->stopCode) s->stopCode = code;
        if (!s->resetCode && !s->finAcked) {
          s->resetCode = code;
          s->resetPending = true;
          controlQueue.push_back(s->id);
        }
        s->writable.Notify();
        if (auto fn = std::exchange(s->onPeerStop, nullptr)) fn();
        break;
      }
      case 0x06: {
        uint64_t offset = 0;
        std::span<const uint8_t> data;
        if (!r.Varint(offset) || !r.Prefixed(data)) return bad();
        if (!HandleCrypto(space, offset, data)) return;
        break;
      }
      case 0x07: {
        std::span<const uint8_t> tok;
        if (!r.Prefixed(tok) || tok.empty()) return bad();
        if (server) return TransportError(te::ProtocolViolation, type, "NEW_TOKEN from a client");
        if (config.tokenStore) {
          config.tokenStore->Put(TokenOrigin(), std::vector<uint8_t>(tok.begin(), tok.end()));
        }
        break;
      }
      case 0x08:
      case 0x09:
      case 0x0a:
      case 0x0b:
      case 0x0c:
      case 0x0d:
      case 0x0e:
      case 0x0f: {
        uint64_t id = 0, offset = 0, length = 0;
        if (!r.Varint(id)) return bad();
        if ((type & 0x04) && !r.Varint(offset)) return bad();
        std::span<const uint8_t> data;
        if (type & 0x02) {
          if (!r.Varint(length) || length > r.Left()) return bad();
          r.Bytes(static_cast<size_t>(length), data);
        } else {
          data = r.Rest();
          r.Skip(data.size());
        }
        if (!HandleStreamFrame(id, offset, data, (type & 0x01) != 0)) return;
        break;
      }
      case 0x10: {
        uint64_t max = 0;
        if (!r.Varint(max)) return bad();
        if (max > peerMaxData) {
          peerMaxData = max;
          for (auto& [id, st] : streams) {
            if (st->send.End() > st->send.sent || st->finQueued) QueueStream(*st);
          }
        }
        break;
      }
      case 0x11: {
        uint64_t id = 0, max = 0;
        if (!r.Varint(id) || !r.Varint(max)) return bad();
        if (ServerInitiated(id) != server && IsUni(id)) {
          return TransportError(te::StreamState, type, "credit for a receive-only stream");
        }
        bool error = false;
        StreamState* s = PeerStream(id, error);
        if (error) return;
        if (s != nullptr && max > s->peerMaxData) {
          s->peerMaxData = max;
          s->blockedSent = false;
          QueueStream(*s);
          s->writable.Notify();
        }
        break;
      }
      case 0x12:
      case 0x13: {
        uint64_t max = 0;
        if (!r.Varint(max)) return bad();
        if (max > (uint64_t{1} << 60)) {
          return TransportError(te::FrameEncoding, type, "stream limit too large");
        }
        uint64_t& limit = type == 0x12 ? peerMaxBidi : peerMaxUni;
        if (max > limit) {
          // As many openers as there are new streams; the others keep waiting.
          (type == 0x12 ? openBidiSignal : openUniSignal).NotifyFirst(max - limit);
          limit = max;
        }
        break;
      }
      case 0x14: {
        uint64_t v = 0;
        if (!r.Varint(v)) return bad();
        break;
      }
      case 0x15: {
        uint64_t id = 0, v = 0;
        if (!r.Varint(id) || !r.Varint(v)) return bad();
        break;
      }
      case 0x16:
      case 0x17: {
        uint64_t v = 0;
        if (!r.Varint(v)) return bad();
        if (v > (uint64_t{1} << 60)) {
          return TransportError(te::FrameEncoding, type, "stream limit too large");
        }
        break;
      }
      case 0x18: {
        uint64_t seq = 0, retire = 0;
        uint8_t len = 0;
        std::span<const uint8_t> cid, reset;
        if (!r.Varint(seq) || !r.Varint(retire) || !r.U8(len) || len < 1 || len > 20 ||
            !r.Bytes(len, cid) || !r.Bytes(16, reset) || retire > seq) {
          return bad();
        }
        if (remoteCid.empty()) {
          return TransportError(te::ProtocolViolation, type, "connection ID with a zero-length ID");
        }
        if (!HandleNewConnectionId(seq, retire, cid, reset)) return;
        break;
      }
      case 0x19: {
        uint64_t seq = 0;
        if (!r.Varint(seq)) return bad();
        if (!HandleRetireConnectionId(seq)) return;
        break;
      }
      case 0x1a: {
        std::span<const uint8_t> data;
        if (!r.Bytes(8, data)) return bad();
        std::array<uint8_t, 8> challenge{};
        std::copy(data.begin(), data.end(), challenge.begin());
        pathResponse = challenge;
        break;
      }
      case 0x1b: {
        std::span<const uint8_t> data;
        if (!r.Bytes(8, data)) return bad();
        if (pathChallenge && std::equal(data.begin(), data.end(), pathChallenge->begin())) {
          pathChallenge.reset();
          pathChallengePending = false;
          previousRemote.reset();
          pathValidationDeadline = 0;
        }
        break;
      }
      case 0x1c:
      case 0x1d: {
        uint64_t code = 0, frameType = 0;
        std::span<const uint8_t> reason;
        if (!r.Varint(code)) return bad();
        if (type == 0x1c && !r.Varint(frameType)) return bad();
        if (!r.Prefixed(reason)) return bad();
        closeInfo = CloseInfo{.remote = true,
                              .application = type == 0x1d,
                              .code = code,
                              .frameType = frameType,
                              .reason = std::string(reason.begin(), reason.end())};
        phase = ConnPhase::Draining;
        closeDeadline = now + 3 * rtt.Pto(true);
        Notify();
        return;
      }
      case 0x1e:
        if (server)
          return TransportError(te::ProtocolViolation, type, "HANDSHAKE_DONE from a client");
        if (!handshakeConfirmed) {
          handshakeConfirmed = true;
          DiscardSpace(kHandshake);
          IssueCids();
        }
        break;
      case 0x30:
      case 0x31: {
        std::span<const uint8_t> data;
        if (type == 0x31) {
          if (!r.Prefixed(data)) return bad();
        } else {
          data = r.Rest();
          r.Skip(data.size());
        }
        if (!config.enableDatagrams) {
          return TransportError(te::ProtocolViolation, type, "unexpected DATAGRAM frame");
        }
        if (datagramsIn.Room(data.size())) datagramsIn.Push(data);
        datagramSignal.Notify();
        break;
      }
      default:
        return TransportError(te::FrameEncoding, type, "unknown frame type");
    }
    if (phase == ConnPhase::Closing || phase == ConnPhase::Ended) return;
  }
  if (sp.discarded) return;  // the packet's frames dropped these keys
  sp.received.Insert(pn, pn + 1);
  while (sp.received.Size() > 64) sp.received.DropFirst();
  if (!sp.largestReceived || pn > *sp.largestReceived) {
    sp.largestReceived = pn;
    sp.largestReceivedTime = now;
  }
  if (ackEliciting) {
    sp.ackNeeded = true;
    ++sp.unackedEliciting;
    if (space != kApp || sp.unackedEliciting >= 2) {
      sp.ackDeadline = now;
    } else if (sp.ackDeadline == 0) {
      sp.ackDeadline = now + 25 * kMs;
    }
  }
}

bool ConnImpl::HandleAck(Space space, Reader& r, bool ecn) {
  uint64_t largest = 0, delay = 0, count = 0, first = 0;
  if (!r.Varint(largest) || !r.Varint(delay) || !r.Varint(count) || !r.Varint(first) ||
      first > largest) {
    TransportError(te::FrameEncoding, 0x02, "malformed ACK");
    return false;
  }
  auto& sp = spaces[space];
  auto& ranges = ackRanges;  // inclusive, descending
  ranges.clear();
  ranges.emplace_back(largest - first, largest);
  uint64_t smallest = largest - first;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, len = 0;
    if (!r.Varint(gap) || !r.Varint(len) || gap + 2 > smallest || len > smallest - gap - 2) {
      TransportError(te::FrameEncoding, 0x02, "malformed ACK range");
      return false;
    }
    uint64_t hi = smallest - gap - 2;
    uint64_t lo = hi - len;
    ranges.emplace_back(lo, hi);
    smallest = lo;
  }
  if (ecn) {
    uint64_t a = 0, b = 0, c = 0;
    if (!r.Varint(a) || !r.Varint(b) || !r.Varint(c)) {
      TransportError(te::FrameEncoding, 0x03, "malformed ACK");
      return false;
    }
  }
  if (largest >= sp.nextPn) {
    TransportError(te::ProtocolViolation, 0x02, "ACK of a packet never sent");
    return false;
  }
  int64_t now = receivedAt;
  int64_t priorInFlight = bytesInFlight;
  // The scratch lists are the connection's: an acknowledgement allocates nothing once they
  // have grown. Ranges from the lowest up give the packets in order.
  auto& acked = ackedPackets;
  acked.clear();
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    auto [lo, hi] = *range;
    auto it = sp.sent.lower_bound(lo);
    while (it != sp.sent.end() && it->pn <= hi) {
      acked.push_back(std::move(*it));
      it = sp.sent.erase(it);
    }
  }
  if (acked.empty()) return true;
  bool newLargest = !sp.largestAcked || largest > *sp.largestAcked;
  if (newLargest) sp.largestAcked = largest;
  const SentPacket& top = acked.back();
  bool ackEliciting = std::ranges::any_of(acked, [](const auto& p) { return p.ackEliciting; });
  if (top.pn == largest && ackEliciting) {
    uint64_t exponent = peerParamsApplied ? peerParams.ackDelayExponent : 3;
    int64_t ackDelay = space == kApp ? static_cast<int64_t>((delay << exponent) * 1000) : 0;
    rtt.Update(now - top.time, ackDelay, handshakeConfirmed);
    cc->MaybeExitSlowStart();
  }
  for (auto& p : acked) {
    if (p.inFlight) bytesInFlight -= p.size;
    if (p.ackEliciting) --sp.ackElicitingInFlight;
  }
  auto& lost = lostInfo;
  lost.clear();
  DetectLost(space, now, priorInFlight, lost);
  auto& ackedInfo = ackedInfoScratch;
  ackedInfo.clear();
  for (auto& p : acked) {
    OnPacketAcked(space, p);
    if (p.inFlight) {
      cc->OnPacketAcked(static_cast<int64_t>(p.pn), p.size, priorInFlight, now);
      ackedInfo.push_back({static_cast<int64_t>(p.pn), p.size, 0});
    }
  }
  if (!ackedInfo.empty() || !lost.empty()) {
    cc->OnCongestionEventEx(priorInFlight, now, ackedInfo, lost);
  }
  if (space == kApp && !keyUpdateAcked && top.pn >= firstPnOfPhase) keyUpdateAcked = true;
  ptoCount = 0;
  sp.probes = 0;
  return true;
}

// ---------------------------------------------------------------- loss recovery

void ConnImpl::OnPacketAcked(Space space, SentPacket& p) {
  for (const auto& f : p.frames) {
    switch (f.kind) {
      case FrameRef::kCrypto:
        spaces[space].cryptoSend.Ack(f.offset, f.length);
        break;
      case FrameRef::kMtuProbe:
        OnMtuProbeResult(static_cast<size_t>(f.length), true);
        break;
      case FrameRef::kStream: {
        StreamState* s = FindStream(f.id);
        if (s == nullptr) break;
        s->send.Ack(f.offset, f.length);
        if (f.fin) {
          s->finAcked = true;
          s->finLost = false;
        }
        s->writable.Notify();
        MaybeCollect(*s);
        break;
      }
      default:
        break;
    }
  }
}

void ConnImpl::OnPacketLost(Space space, SentPacket& p) {
  for (const auto& f : p.frames) {
    switch (f.kind) {
      case FrameRef::kCrypto:
        if (!spaces[space].discarded) {
          auto& cs = spaces[space].cryptoSend;
          uint64_t lo = std::max(f.offset, cs.base);
          if (f.offset + f.length > lo) cs.lost.Insert(lo, f.offset + f.length);
        }
        break;
      case FrameRef::kStream: {
        StreamState* s = FindStream(f.id);
        if (s == nullptr || s->resetCode) break;
        uint64_t lo = std::max(f.offset, s->send.base);
        if (f.offset + f.length > lo) {
          s->send.lost.Insert(lo, f.offset + f.length);
          for (auto [a, b] : s->send.acked.Ranges()) s->send.lost.Remove(a, b);
        }
        if (f.fin && !s->finAcked) s->finLost = true;
        QueueStream(*s);
        break;
      }
      case FrameRef::kMaxData:
        maxDataPending = true;
        break;
      case FrameRef::kMaxStreamData:
        if (StreamState* s = FindStream(f.id); s != nullptr && !s->RecvDone()) {
          s->maxDataPending = true;
          controlQueue.push_back(s->id);
        }
        break;
      case FrameRef::kMaxStreamsBidi:
        maxStreamsBidiPending = true;
        break;
      case FrameRef::kMaxStreamsUni:
        maxStreamsUniPending = true;
        break;
      case FrameRef::kHandshakeDone:
        handshakeDonePending = true;
        break;
      case FrameRef::kNewToken:
        newTokenPending = true;
        break;
      case FrameRef::kPathChallenge:
        if (pathChallenge) pathChallengePending = true;
        break;
      case FrameRef::kNewConnectionId:
        for (auto& c : issuedCids) {
          if (c.seq == f.id) c.pending = true;
        }
        break;
      case FrameRef::kRetireConnectionId:
        retireQueue.push_back(f.id);
        break;
      case FrameRef::kMtuProbe:
        OnMtuProbeResult(static_cast<size_t>(f.length), false);
        break;
      case FrameRef::kResetStream:
        if (StreamState* s = FindStream(f.id)) {
          s->resetPending = true;
          controlQueue.push_back(s->id);
        }
        break;
      case FrameRef::kStopSending:
        if (StreamState* s = FindStream(f.id); s != nullptr && !s->finalSize) {
          s->stopPending = true;
          controlQueue.push_back(s->id);
        }
        break;
      default:
        break;
    }
  }
}

void ConnImpl::DetectLost(Space space, int64_t now, int64_t priorInFlight,
                          std::vector<LostPacketInfo>& lost) {
  auto& sp = spaces[space];
  sp.lossTime = 0;
  if (!sp.largestAcked) return;
  int64_t lossDelay = rtt.LossDelay();
  int64_t lostSendTime = now - lossDelay;
  for (auto it = sp.sent.begin(); it != sp.sent.end() && it->pn < *sp.largestAcked;) {
    SentPacket& p = *it;
    if (p.time <= lostSendTime || *sp.largestAcked >= p.pn + 3) {
      if (p.inFlight) {
        bytesInFlight -= p.size;
        cc->OnCongestionEvent(static_cast<int64_t>(p.pn), p.size, priorInFlight);
        lost.push_back({static_cast<int64_t>(p.pn), p.size});
      }
      if (p.ackEliciting) --sp.ackElicitingInFlight;
      OnPacketLost(space, p);
      it = sp.sent.erase(it);
      continue;
    }
    int64_t when = p.time + lossDelay;
    if (sp.lossTime == 0 || when < sp.lossTime) sp.lossTime = when;
    ++it;
  }
}

int64_t ConnImpl::PtoDeadline(Space& which) const {
  int64_t best = 0;
  int64_t backoff = int64_t{1} << std::min(ptoCount, 10);
  for (Space s : {kInitial, kHandshake, kApp}) {
    const auto& sp = spaces[s];
    if (sp.discarded || !sp.writeKeys) continue;
    if (s == kApp && !handshakeComplete) continue;
    bool armed = sp.ackElicitingInFlight > 0;
    // Until the server has confirmed our address, the client keeps a probe armed.
    if (!armed && !server && !handshakeComplete && s != kApp && !sp.sent.empty()) armed = true;
    if (!armed && !server && !handshakeComplete && s == kInitial && !receivedFirstPacket) {
      armed = true;
    }
    if (!armed) continue;
    int64_t base = sp.lastAckElicitingSent != 0 ? sp.lastAckElicitingSent : startTime;
    int64_t t = base + rtt.Pto(s == kApp) * backoff;
    if (best == 0 || t < best) {
      best = t;
      which = s;
    }
  }
  return best;
}

void ConnImpl::DiscardSpace(Space space) {
  auto& sp = spaces[space];
  if (sp.discarded) return;
  for (auto& p : sp.sent) {
    if (p.inFlight) bytesInFlight -= p.size;
  }
  sp.sent = SentPackets();  // its slots too: the space sends nothing more
  sp.ackElicitingInFlight = 0;
  sp.discarded = true;
  sp.readKeys.reset();
  sp.writeKeys.reset();
  sp.ackNeeded = false;
  sp.lossTime = 0;
  sp.cryptoSend.lost.Clear();
  ptoCount = 0;
}

int64_t ConnImpl::IdleTimeout() const {
  int64_t local = config.maxIdleTimeout.count() * kMs;
  int64_t peer = static_cast<int64_t>(peerParams.maxIdleTimeoutMs) * kMs;
  int64_t t = local;
  if (peer > 0 && (t == 0 || peer < t)) t = peer;
  if (t == 0) return 0;
  return std::max(t, 3 * rtt.Pto(true));
}

void ConnImpl::OnTimers(int64_t now) {
  if (phase == ConnPhase::Ended) return;
  if (phase == ConnPhase::Closing || phase == ConnPhase::Draining) {
    if (now >= closeDeadline) phase = ConnPhase::Ended;
    return;
  }
  if (!handshakeComplete && config.handshakeTimeout.count() > 0 &&
      now - startTime >= config.handshakeTimeout.count() * kMs) {
    closeInfo = CloseInfo{};
    closeInfo->handshakeTimeout = true;
    endError = ErrHandshakeTimeout();
    phase = ConnPhase::Ended;
    return;
  }
  if (int64_t idle = IdleTimeout();
      idle > 0 && now - std::max(lastReceived, startTime) >= idle && now - lastReceived >= idle) {
    closeInfo = CloseInfo{};
    closeInfo->idleTimeout = true;
    endError = ErrIdleTimeout();
    phase = ConnPhase::Ended;
    return;
  }
  if (handshakeComplete && config.keepAlivePeriod.count() > 0 &&
      now - std::max(lastReceived, lastSentEliciting) >= config.keepAlivePeriod.count() * kMs) {
    pingPending = true;
  }
  if (pathValidationDeadline != 0 && now >= pathValidationDeadline) {
    // The new address never answered: back to the one that did, if there is one.
    pathChallenge.reset();
    pathChallengePending = false;
    pathValidationDeadline = 0;
    if (previousRemote) remote = *previousRemote;
    previousRemote.reset();
  }
  // Loss timers.
  for (Space s : {kInitial, kHandshake, kApp}) {
    auto& sp = spaces[s];
    if (sp.lossTime != 0 && now >= sp.lossTime) {
      int64_t prior = bytesInFlight;
      std::vector<LostPacketInfo> lost;
      DetectLost(s, now, prior, lost);
      if (!lost.empty()) cc->OnCongestionEventEx(prior, now, {}, lost);
      return;
    }
  }
  Space which = kInitial;
  int64_t pto = PtoDeadline(which);
  if (pto != 0 && now >= pto) {
    ++ptoCount;
    auto& sp = spaces[which];
    sp.probes = 2;
    // Probe with data that may have been lost: crypto data not yet acknowledged, else the
    // oldest packet's stream data.
    if (sp.cryptoSend.sent > sp.cryptoSend.base) {
      sp.cryptoSend.lost.Insert(sp.cryptoSend.base, sp.cryptoSend.sent);
      for (auto [a, b] : sp.cryptoSend.acked.Ranges()) sp.cryptoSend.lost.Remove(a, b);
    }
    if (!sp.sent.empty()) {
      for (auto& p : sp.sent) {
        if (!p.ackEliciting) continue;
        OnPacketLost(which, p);
        break;
      }
    }
  }
  for (Space s : {kInitial, kHandshake, kApp}) {
    auto& sp = spaces[s];
    if (sp.ackNeeded && sp.ackDeadline != 0 && now >= sp.ackDeadline) sp.ackDeadline = now;
  }
}

int64_t ConnImpl::NextTimer() const {
  int64_t next = 0;
  auto take = [&](int64_t t) {
    if (t != 0 && (next == 0 || t < next)) next = t;
  };
  if (phase == ConnPhase::Closing || phase == ConnPhase::Draining) return closeDeadline;
  if (!handshakeComplete && config.handshakeTimeout.count() > 0) {
    take(startTime + config.handshakeTimeout.count() * kMs);
  }
  if (int64_t idle = IdleTimeout(); idle > 0) take(lastReceived + idle);
  if (handshakeComplete && config.keepAlivePeriod.count() > 0) {
    take(std::max(lastReceived, lastSentEliciting) + config.keepAlivePeriod.count() * kMs);
  }
  take(pathValidationDeadline);
  for (Space s : {kInitial, kHandshake, kApp}) {
    const auto& sp = spaces[s];
    if (sp.discarded || !sp.writeKeys) continue;
    take(sp.lossTime);
    if (sp.ackNeeded) take(sp.ackDeadline);
  }
  Space which = kInitial;
  take(PtoDeadline(which));
  // Data held back by the pacer leaves when the pacer allows, not at the next acknowledgement.
  if (cc->CanSend(bytesInFlight) && SpaceWantsToSend(kApp, true)) {
    int64_t paced = cc->TimeUntilSend(bytesInFlight);
    take(paced != 0 ? paced : MonotonicNanos());
  }
  return next;
}

// ---------------------------------------------------------------- closing

void ConnImpl::CloseLocal(bool application, uint64_t code, uint64_t frameType, std::string reason) {
  if (phase == ConnPhase::Closing || phase == ConnPhase::Draining || phase == ConnPhase::Ended) {
    return;
  }
  if (!application) {
    log::Debugln("quic: closing with transport error {:#x}: {}", code, reason);
  }
  closeInfo = CloseInfo{.remote = false,
                        .application = application,
                        .code = code,
                        .frameType = frameType,
                        .reason = std::move(reason)};
  phase = ConnPhase::Closing;
  closeFramePending = true;
  closeDeadline = MonotonicNanos() + 3 * rtt.Pto(true);
  Notify();
  Wake();
}

Error ConnImpl::EndError() const {
  if (endError) return *endError;
  if (!closeInfo) return ErrNetClosing();
  const CloseInfo& c = *closeInfo;
  std::string who = c.remote ? "remote" : "local";
  if (c.application) {
    return Error::WithCause(
        fmt::format("quic: application error {:#x} ({}): {}", c.code, who, c.reason),
        ErrApplicationClose());
  }
  return Error::WithCause(
      fmt::format("quic: transport error {:#x} ({}): {}", c.code, who, c.reason),
      ErrTransportClose());
}

void ConnImpl::Notify() {
  for (auto& [id, s] : streams) {
    s->readable.Notify();
    s->writable.Notify();
  }
  acceptSignal.Notify();
  openBidiSignal.Notify();
  openUniSignal.Notify();
  datagramSignal.Notify();
  handshakeSignal.Notify();
  if (phase == ConnPhase::Ended) doneSignal.Notify();
}

void ConnImpl::Wake() {
  dirty = true;
  wake.Notify();
}

// ---------------------------------------------------------------- streams

Result<uint64_t> ConnImpl::OpenLocalStream(bool uni) {
  if (phase != ConnPhase::Established && phase != ConnPhase::Handshaking) return Fail(EndError());
  uint64_t& next = uni ? nextUni : nextBidi;
  uint64_t limit = uni ? peerMaxUni : peerMaxBidi;
  if (next >= limit) return Fail(ErrTooManyStreams());
  uint64_t id = (next << 2) | (uni ? 2 : 0) | (server ? 1 : 0);
  ++next;
  auto st = std::make_unique<StreamState>();
  st->id = id;
  st->local = true;
  st->canRecv = !uni;
  st->peerMaxData =
      uni ? peerParams.initialMaxStreamDataUni : peerParams.initialMaxStreamDataBidiRemote;
  st->window = config.initialStreamWindow;
  st->maxDataSent = config.initialStreamWindow;
  streams.emplace(id, std::move(st));
  return id;
}

void ConnImpl::QueueStream(StreamState& s) {
  if (s.queued) return;
  s.queued = true;
  sendQueue.push_back(s.id);
}

void ConnImpl::OnStreamRead(StreamState& s, size_t n) {
  int64_t now = MonotonicNanos();
  uint64_t consumed = s.recv.readOffset;
  if (!s.finalSize && s.maxDataSent - consumed <= s.window / 2) {
    if (s.lastWindowUpdate != 0 &&
        now - s.lastWindowUpdate < 2 * std::max<int64_t>(rtt.SmoothedRtt(), kMs) &&
        s.window < config.maxStreamWindow) {
      s.window = std::min<uint64_t>(s.window * 2, config.maxStreamWindow);
      uint64_t want = s.window + s.window / 2;
      if (connWindow < want) connWindow = std::min<uint64_t>(want, config.maxConnectionWindow);
    }
    s.lastWindowUpdate = now;
    s.maxDataSent = consumed + s.window;
    if (!s.maxDataPending) {
      s.maxDataPending = true;
      controlQueue.push_back(s.id);
    }
  }
  ReturnCredit(s, s.creditReturned + n);
}

void ConnImpl::ReturnCredit(StreamState& s, uint64_t upTo) {
  if (upTo <= s.creditReturned) return;
  recvConsumed += upTo - s.creditReturned;
  s.creditReturned = upTo;
  MaybeRaiseConnectionCredit(MonotonicNanos());
  Wake();
}

void ConnImpl::MaybeRaiseConnectionCredit(int64_t now) {
  // (Written without a difference: a credit given back before it is due must not wrap it.)
  if (localMaxData > recvConsumed + connWindow / 2) return;
  if (lastConnWindowUpdate != 0 &&
      now - lastConnWindowUpdate < 2 * std::max<int64_t>(rtt.SmoothedRtt(), kMs) &&
      connWindow < config.maxConnectionWindow) {
    connWindow = std::min<uint64_t>(connWindow * 2, config.maxConnectionWindow);
  }
  lastConnWindowUpdate = now;
  localMaxData = std::max(localMaxData, recvConsumed + connWindow);
  maxDataPending = true;
}

void ConnImpl::ReleaseStream(uint64_t id) {
  StreamState* s = FindStream(id);
  if (s == nullptr) return;
  s->handleOpen = false;
  MaybeCollect(*s);
}

void ConnImpl::MaybeCollect(StreamState& s) {
  if (s.handleOpen || !s.SendDone() || !s.RecvSettled()) return;
  if (s.resetPending || s.stopPending || s.maxDataPending) return;
  uint64_t id = s.id;
  if (ServerInitiated(id) != server) {
    if (IsUni(id)) {
      ++peerClosedUni;
      localMaxUni =
          std::min<uint64_t>(peerClosedUni + config.maxIncomingUniStreams, uint64_t{1} << 60);
      maxStreamsUniPending = true;
    } else {
      ++peerClosedBidi;
      localMaxBidi =
          std::min<uint64_t>(peerClosedBidi + config.maxIncomingStreams, uint64_t{1} << 60);
      maxStreamsBidiPending = true;
    }
  }
  streams.erase(id);
  Wake();
}

// ---------------------------------------------------------------- the task

Task<void> ConnImpl::Run() {
  auto self = shared_from_this();
  running = true;
  SignalWaiter waiter(wake, co_await asio::this_coro::executor);
  while (true) {
    int64_t now = MonotonicNanos();
    OnTimers(now);
    if (phase == ConnPhase::Ended) break;
    flushRound = 0;
    if (!FlushNow()) co_await FlushRest();
    if (phase == ConnPhase::Ended) break;
    if (phase == ConnPhase::Closing && endImmediately && !closeFramePending) break;
    if (dirty) {
      dirty = false;
      continue;
    }
    int64_t next = NextTimer();
    if (next != 0 && next <= MonotonicNanos()) {
      // Due now: handled on the next turn, after what else the worker has queued.
      auto executor = co_await asio::this_coro::executor;
      co_await PooledDirect{[&](auto&& token) {
        return asio::post(executor, std::forward<decltype(token)>(token));
      }};
      continue;
    }
    (void)co_await waiter.Wait(ToDeadline(next));
    dirty = false;
  }
  phase = ConnPhase::Ended;
  if (!closeInfo) closeInfo = CloseInfo{};
  running = false;
  Notify();
  endpoint->Unregister(this);
}

// ---------------------------------------------------------------- connection IDs

void ConnImpl::IssueCids() {
  if (issuedCids.empty()) {
    IssuedCid first;
    first.cid = localCid;
    first.pending = false;  // the handshake carried it
    issuedCids.push_back(std::move(first));
  }
  uint64_t limit = std::min<uint64_t>(peerParams.activeConnectionIdLimit, kMaxIssuedCids);
  while (issuedCids.size() < limit) {
    IssuedCid c;
    c.seq = nextCidSeq++;
    c.cid = endpoint->NewCid(shard);
    c.resetToken = endpoint->ResetTokenFor(c.cid);
    endpoint->Register(c.cid, shared_from_this());
    issuedCids.push_back(std::move(c));
  }
  Wake();
}

bool ConnImpl::HandleNewConnectionId(uint64_t seq, uint64_t retirePriorTo,
                                     std::span<const uint8_t> cid, std::span<const uint8_t> token) {
  if (seq < peerRetirePriorTo) {
    retireQueue.push_back(seq);  // retired before it came (RFC 9000, 19.15)
    return true;
  }
  bool known = seq == remoteCidSeq;
  for (const auto& p : peerCids) known = known || p.seq == seq;
  if (!known) {
    PeerCid p;
    p.seq = seq;
    p.cid.assign(cid.begin(), cid.end());
    std::copy(token.begin(), token.end(), p.resetToken.begin());
    peerCids.push_back(std::move(p));
  }
  if (retirePriorTo > peerRetirePriorTo) {
    peerRetirePriorTo = retirePriorTo;
    std::erase_if(peerCids, [&](const PeerCid& p) {
      if (p.seq >= retirePriorTo) return false;
      retireQueue.push_back(p.seq);
      return true;
    });
    if (remoteCidSeq < retirePriorTo && !SwitchRemoteCid()) {
      TransportError(transport_error::ProtocolViolation, 0x18,
                     "every connection ID retired with none to replace them");
      return false;
    }
  }
  // The active ones: the one in use and the spares.
  if (peerCids.size() + 1 > kMaxIssuedCids) {
    TransportError(transport_error::ConnectionIdLimit, 0x18, "too many connection IDs");
    return false;
  }
  Wake();
  return true;
}

bool ConnImpl::HandleRetireConnectionId(uint64_t seq) {
  if (seq >= nextCidSeq) {
    TransportError(transport_error::ProtocolViolation, 0x19,
                   "retirement of a connection ID never issued");
    return false;
  }
  auto it = std::find_if(issuedCids.begin(), issuedCids.end(),
                         [seq](const IssuedCid& c) { return c.seq == seq; });
  if (it == issuedCids.end()) return true;  // retired before
  endpoint->UnregisterCid(it->cid);
  issuedCids.erase(it);
  // The peer keeps as many as before.
  if (handshakeConfirmed && phase == ConnPhase::Established) IssueCids();
  return true;
}

bool ConnImpl::SwitchRemoteCid() {
  if (peerCids.empty()) return false;
  auto next = std::min_element(peerCids.begin(), peerCids.end(),
                               [](const PeerCid& a, const PeerCid& b) { return a.seq < b.seq; });
  retireQueue.push_back(remoteCidSeq);
  remoteCidSeq = next->seq;
  remoteCid = next->cid;
  peerParams.statelessResetToken = next->resetToken;
  peerCids.erase(next);
  Wake();
  return true;
}

bool ConnImpl::IsStatelessReset(std::span<const uint8_t> packet) const {
  if (packet.size() < 21) return false;
  auto tail = packet.last(16);
  auto matches = [&](const std::array<uint8_t, 16>& token) {
    return std::equal(tail.begin(), tail.end(), token.begin());
  };
  if (peerParams.statelessResetToken && matches(*peerParams.statelessResetToken)) return true;
  return std::any_of(peerCids.begin(), peerCids.end(),
                     [&](const PeerCid& p) { return matches(p.resetToken); });
}

}  // namespace tessik::quic::detail
