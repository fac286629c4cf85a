#include "transport/mieru/packet.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "common/net/deadline/deadline.h"
#include "common/runtime.h"

namespace tessik::mieru {

namespace {

using namespace std::chrono_literals;
using PktClock = net::Clock;

constexpr size_t kMieruPktBacklog = 64;  // segments a writer may queue ahead
constexpr double kMieruPktInitialCwnd = 32;
constexpr double kMieruPktMaxCwnd = 1024;
constexpr uint32_t kMieruPktMaxSends = 12;
constexpr auto kMieruPktMinRto = 100ms;
constexpr auto kMieruPktKeepAlive = 20s;
constexpr auto kMieruPktLinger = 30s;  // a server's client without sessions
constexpr auto kMieruPktBusyTick = 10ms;
constexpr auto kMieruPktIdleTick = 250ms;

// a < b in sequence space.
bool mieruPktBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

const Error& mieruErrSessionTimedOut() {
  static const Error& e = *new Error(Error::Sentinel("mieru session timed out", true));
  return e;
}

}  // namespace

std::vector<uint8_t> DatagramSealer::Seal(const Metadata& m, std::span<const uint8_t> payload) {
  Metadata meta = m;
  meta.payloadLen = static_cast<uint16_t>(payload.size());
  meta.suffix = static_cast<uint8_t>(RandomU32() % (kMaxUdpPadding + 1));
  std::vector<uint8_t> out(kNonceSize + kSealedMetadataSize +
                           (payload.empty() ? 0 : kNonceSize + payload.size() + kTagSize) +
                           meta.suffix);
  uint8_t* p = out.data();
  const std::span<uint8_t, kNonceSize> nonce(p, kNonceSize);
  RandomBytes(nonce);
  bool hinted = true;
  if (first || pattern.nonceAllUdp) hinted = pattern.ShapeNonce(nonce);
  first = false;
  if (!username.empty() && hinted) SetUserHint(nonce, username);
  const auto plain = meta.Encode();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + kNonceSize, &len, plain.data(), plain.size(),
                                             nullptr, 0, nullptr, p, key.data());
  p += kNonceSize + kSealedMetadataSize;
  if (!payload.empty()) {
    RandomBytes({p, kNonceSize});
    crypto_aead_xchacha20poly1305_ietf_encrypt(p + kNonceSize, &len, payload.data(), payload.size(),
                                               nullptr, 0, nullptr, p, key.data());
    p += kNonceSize + payload.size() + kTagSize;
  }
  RandomBytes({p, meta.suffix});
  return out;
}

std::optional<OpenedDatagram> OpenDatagram(const Key& key, std::span<const uint8_t> d) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
  std::array<uint8_t, kMetadataSize> plain{};
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, d.data() + kNonceSize,
                                                 kSealedMetadataSize, nullptr, 0, d.data(),
                                                 key.data()) != 0) {
    return std::nullopt;
  }
  auto meta = Metadata::Decode(plain);
  if (!meta) return std::nullopt;
  OpenedDatagram out{*meta, {}};
  const size_t rest = d.size() - kNonceSize - kSealedMetadataSize;
  const size_t body = meta->payloadLen == 0 ? 0 : kNonceSize + meta->payloadLen + kTagSize;
  if (rest != body + meta->suffix) return std::nullopt;
  if (body > 0) {
    const uint8_t* p = d.data() + kNonceSize + kSealedMetadataSize;
    out.payload.resize(meta->payloadLen);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.payload.data(), &len, nullptr,
                                                   p + kNonceSize, meta->payloadLen + kTagSize,
                                                   nullptr, 0, p, key.data()) != 0) {
      return std::nullopt;
    }
  }
  return out;
}

struct PacketUnderlay::Session {
  uint32_t id = 0;
  struct Out {
    uint32_t seq = 0;
    ProtocolType type = ProtocolType::DataClientToServer;
    std::vector<uint8_t> payload;
    PktClock::time_point sent{};
    uint32_t sends = 0;
    uint32_t later = 0;  // later segments acknowledged since its last send
    bool acked = false;
  };
  // Sending.
  uint32_t nextSeq = 0;
  std::deque<Out> inflight;  // by sequence number, oldest first
  std::deque<Out> backlog;   // not sent yet
  double cwnd = kMieruPktInitialCwnd;
  double ssthresh = kMieruPktMaxCwnd;
  uint32_t recoverSeq = 0;  // a loss before this one does not halve the window again
  uint16_t peerWindow = kUdpReceiveWindow;
  bool haveRtt = false;
  PktClock::duration srtt{}, rttvar{}, rto = 300ms;
  PktClock::time_point lastSent{};
  // Receiving.
  uint32_t recvNext = 0;
  std::map<uint32_t, std::pair<ProtocolType, std::vector<uint8_t>>> early;
  std::deque<std::vector<uint8_t>> inbox;
  size_t inboxOff = 0;
  PktClock::time_point lastHeard{};
  // State.
  bool responded = false;  // a client's open-session response arrived
  uint8_t status = 0;
  bool closed = false;  // by this side's user
  bool ended = false;   // by the peer, a time-out or the underlay
  std::string why;      // the failure that ended it, if any
  sync::Channel<uint8_t> readable{1};
  sync::Channel<uint8_t> writable{1};
  sync::Channel<uint8_t> opened{1};

  void Wake() {
    (void)readable.TrySend(1);
    (void)writable.TrySend(1);
    (void)opened.TrySend(1);
  }
  uint16_t Window() const {
    const size_t used = early.size() + inbox.size();
    return used >= kUdpReceiveWindow ? 0 : static_cast<uint16_t>(kUdpReceiveWindow - used);
  }
};

// One session as a stream; deadlines come from the wrapper around it.
class PacketSession final : public net::Conn {
 public:
  PacketSession(std::shared_ptr<PacketUnderlay> u, std::shared_ptr<PacketUnderlay::Session> s)
      : u_(std::move(u)), s_(std::move(s)) {}
  ~PacketSession() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) co_return size_t{0};
    for (;;) {
      {
        std::lock_guard lock(u_->mu_);
        auto& s = *s_;
        if (s.closed) co_return Fail(ErrNetClosing());
        if (!s.inbox.empty()) {
          const bool wasShut = s.Window() == 0;
          size_t n = 0;
          while (n < buffer.size() && !s.inbox.empty()) {
            auto& front = s.inbox.front();
            const size_t take = std::min(buffer.size() - n, front.size() - s.inboxOff);
            std::memcpy(buffer.data() + n, front.data() + s.inboxOff, take);
            n += take;
            s.inboxOff += take;
            if (s.inboxOff == front.size()) {
              s.inbox.pop_front();
              s.inboxOff = 0;
            }
          }
          // A window that had shut is announced again as soon as there is room.
          if (wasShut && s.Window() > 0 && !s.ended) u_->ackLocked(s, s.recvNext - 1);
          co_return n;
        }
        if (s.ended) {
          if (s.why.empty()) co_return Fail(ErrEOF());
          co_return Fail(mieruErrSessionTimedOut());
        }
      }
      (void)co_await s_->readable.Receive();
    }
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    const ProtocolType type =
        u_->client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
    size_t off = 0;
    while (off < bytes.size()) {
      {
        std::lock_guard lock(u_->mu_);
        auto& s = *s_;
        if (s.closed) co_return Fail(ErrNetClosing());
        if (s.ended) co_return Fail(s.why.empty() ? ErrClosedPipe() : mieruErrSessionTimedOut());
        while (off < bytes.size() && s.backlog.size() < kMieruPktBacklog) {
          const size_t n = std::min(kMaxUdpPayload, bytes.size() - off);
          const auto chunk = bytes.subspan(off, n);
          u_->queueLocked(s, type, {chunk.begin(), chunk.end()});
          off += n;
        }
        u_->flushLocked(s);
        if (off == bytes.size()) break;
      }
      (void)co_await s_->writable.Receive();
    }
    co_return bytes.size();
  }

  Status Close() override {
    std::lock_guard lock(u_->mu_);
    auto& s = *s_;
    if (s.closed) return {};
    s.closed = true;
    s.inbox.clear();
    s.Wake();
    if (s.ended) {
      u_->forgetLocked(s.id);
    } else {
      u_->queueLocked(s, ProtocolType::CloseSessionRequest, {});
      u_->flushLocked(s);
    }
    return {};
  }
  net::Addr LocalAddr() const override { return u_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return u_->RemoteAddr(); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<PacketUnderlay> u_;
  std::shared_ptr<PacketUnderlay::Session> s_;
};

PacketUnderlay::PacketUnderlay(bool client, const Key& key, asio::any_io_executor executor)
    : client_(client), executor_(std::move(executor)) {
  sealer_.key = key;
  emptySince_ = PktClock::now();
}

PacketUnderlay::~PacketUnderlay() {
  outReady_.Close();
  if (pc_) (void)pc_->Close();
}

std::shared_ptr<PacketUnderlay> PacketUnderlay::Client(
    std::unique_ptr<net::PacketConn> pc, net::Addr server, const Key& key, std::string username,
    asio::any_io_executor executor, TrafficPattern pattern, PacketTimeouts timeouts) {
  std::shared_ptr<PacketUnderlay> u(new PacketUnderlay(true, key, executor));
  u->timeouts_ = timeouts;
  u->sealer_.username = std::move(username);
  u->sealer_.pattern = std::move(pattern);
  u->local_ = pc->LocalAddr();
  u->remote_ = std::move(server);
  u->pc_ = std::shared_ptr<net::PacketConn>(std::move(pc));
  // The loops hold the underlay only weakly through the socket, so that the last session's
  // end closes the socket and ends them.
  Spawn(executor, u->readLoop(u->pc_));
  Spawn(executor, u->writeLoop(u->pc_));
  Spawn(executor, u->tickLoop());
  return u;
}

std::shared_ptr<PacketUnderlay> PacketUnderlay::Server(SendFn send, net::Addr local, net::Addr peer,
                                                       const Key& key, Accept accept,
                                                       asio::any_io_executor executor,
                                                       TrafficPattern pattern) {
  std::shared_ptr<PacketUnderlay> u(new PacketUnderlay(false, key, executor));
  u->sealer_.pattern = std::move(pattern);
  u->send_ = std::move(send);
  u->accept_ = std::move(accept);
  u->local_ = std::move(local);
  u->remote_ = std::move(peer);
  Spawn(executor, u->tickLoop());
  return u;
}

size_t PacketUnderlay::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool PacketUnderlay::Idle() const {
  std::lock_guard lock(mu_);
  return broken_ || (sessions_.empty() && PktClock::now() - emptySince_ > kMieruPktLinger);
}

Status PacketUnderlay::Close() {
  std::map<uint32_t, std::shared_ptr<Session>> left;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    left.swap(sessions_);
    for (auto& [id, s] : left) {
      s->ended = true;
      s->Wake();
    }
  }
  outReady_.Close();
  if (pc_) (void)pc_->Close();
  return {};
}

void PacketUnderlay::sendDatagram(std::vector<uint8_t> datagram) {
  if (send_) {
    send_(std::move(datagram));
    return;
  }
  {
    std::lock_guard lock(outMu_);
    out_.push_back(std::move(datagram));
  }
  (void)outReady_.TrySend(1);
}

void PacketUnderlay::emitLocked(Session& s, ProtocolType type, uint32_t seq,
                                std::span<const uint8_t> payload) {
  Metadata m;
  m.type = type;
  m.minutes = UnixMinutes();
  m.session = s.id;
  m.seq = seq;
  if (IsDataType(type)) {
    m.unacked = s.recvNext;
    m.window = s.Window();
  }
  s.lastSent = PktClock::now();
  sendDatagram(sealer_.Seal(m, payload));
}

void PacketUnderlay::ackLocked(Session& s, uint32_t seq) {
  emitLocked(s, client_ ? ProtocolType::AckClientToServer : ProtocolType::AckServerToClient, seq,
             {});
}

bool PacketUnderlay::queueLocked(Session& s, ProtocolType type, std::vector<uint8_t> payload) {
  Session::Out o;
  o.seq = s.nextSeq++;
  o.type = type;
  o.payload = std::move(payload);
  s.backlog.push_back(std::move(o));
  return true;
}

void PacketUnderlay::flushLocked(Session& s) {
  if (s.ended) return;
  const auto limit =
      static_cast<size_t>(std::min<double>(s.cwnd, static_cast<double>(s.peerWindow)));
  bool moved = false;
  while (!s.backlog.empty() && (s.inflight.size() < limit || s.inflight.empty())) {
    Session::Out o = std::move(s.backlog.front());
    s.backlog.pop_front();
    o.sent = PktClock::now();
    o.sends = 1;
    emitLocked(s, o.type, o.seq, o.payload);
    s.inflight.push_back(std::move(o));
    moved = true;
  }
  if (moved && s.backlog.size() < kMieruPktBacklog) (void)s.writable.TrySend(1);
}

void PacketUnderlay::ackedLocked(Session& s, const Metadata& meta) {
  const bool reopened = s.peerWindow == 0 && meta.window > 0;
  s.peerWindow = meta.window;
  const auto now = PktClock::now();
  auto sample = [&](const Session::Out& o) {
    if (o.sends != 1) return;  // a resent segment's acknowledgement may be the first send's
    const auto rtt = now - o.sent;
    if (!s.haveRtt) {
      s.srtt = rtt;
      s.rttvar = rtt / 2;
      s.haveRtt = true;
    } else {
      const auto diff = s.srtt > rtt ? s.srtt - rtt : rtt - s.srtt;
      s.rttvar = (3 * s.rttvar + diff) / 4;
      s.srtt = (7 * s.srtt + rtt) / 8;
    }
    s.rto = std::clamp<PktClock::duration>(
        s.srtt + 4 * s.rttvar, kMieruPktMinRto,
        std::max<PktClock::duration>(kMieruPktMinRto, timeouts_.maxRto));
  };
  auto grow = [&] {
    s.cwnd += s.cwnd < s.ssthresh ? 1.0 : 1.0 / s.cwnd;
    s.cwnd = std::min(s.cwnd, kMieruPktMaxCwnd);
  };
  // What the peer has in order.
  while (!s.inflight.empty() && mieruPktBefore(s.inflight.front().seq, meta.unacked)) {
    if (!s.inflight.front().acked) {
      sample(s.inflight.front());
      grow();
    }
    s.inflight.pop_front();
  }
  // The one segment an acknowledgement names, and the fast resend of those it overtook.
  if (meta.type == ProtocolType::AckClientToServer ||
      meta.type == ProtocolType::AckServerToClient) {
    for (auto& o : s.inflight) {
      if (o.seq == meta.seq) {
        if (!o.acked) {
          sample(o);
          grow();
          o.acked = true;
        }
        break;
      }
      if (!mieruPktBefore(o.seq, meta.seq)) break;
      // Once only: a segment resent and lost again waits for its time-out.
      if (o.acked || o.sends != 1 || ++o.later != 3) continue;
      ++o.sends;
      o.sent = now;
      emitLocked(s, o.type, o.seq, o.payload);
      if (!mieruPktBefore(o.seq, s.recoverSeq)) {
        s.ssthresh = std::max(2.0, s.cwnd / 2);
        s.cwnd = s.ssthresh;
        s.recoverSeq = s.nextSeq;
      }
    }
  }
  while (!s.inflight.empty() && s.inflight.front().acked) s.inflight.pop_front();
  // A window that reopens: what the full receiver dropped goes again at once, not after its
  // time-out.
  if (reopened) {
    for (auto& o : s.inflight) {
      if (o.acked) continue;
      ++o.sends;
      o.sent = now;
      emitLocked(s, o.type, o.seq, o.payload);
    }
  }
  flushLocked(s);
}

void PacketUnderlay::endLocked(Session& s, std::string why) {
  s.ended = true;
  if (s.why.empty()) s.why = std::move(why);
  s.inflight.clear();
  s.backlog.clear();
  s.Wake();
  // A session its user has let go of has nobody left to tell.
  if (s.closed) forgetLocked(s.id);
}

void PacketUnderlay::forgetLocked(uint32_t id) {
  sessions_.erase(id);
  if (!sessions_.empty()) return;
  emptySince_ = PktClock::now();
  // A client's socket serves only while it has sessions: marked first, so that no new session
  // is put on it while it closes.
  if (client_ && everOpened_ && !broken_) {
    broken_ = true;
    outReady_.Close();
    if (pc_) (void)pc_->Close();
  }
}

void PacketUnderlay::deliverLocked(Session& s, ProtocolType type, std::vector<uint8_t> payload,
                                   std::vector<std::function<void()>>& after) {
  switch (type) {
    case ProtocolType::OpenSessionRequest:
      if (client_) return;
      queueLocked(s, ProtocolType::OpenSessionResponse, {});
      flushLocked(s);
      {
        auto conn = deadline::NewConn(
            std::make_unique<PacketSession>(shared_from_this(), sessions_.at(s.id)));
        // Named first: the closure must own the connection whatever copies it.
        auto owned = std::make_shared<std::unique_ptr<net::Conn>>(std::move(conn));
        after.push_back([this, owned] { accept_(std::move(*owned)); });
      }
      return;
    case ProtocolType::OpenSessionResponse:
      s.responded = true;
      (void)s.opened.TrySend(1);
      return;
    case ProtocolType::CloseSessionRequest:
      // Everything before it has arrived; what the reader has not taken yet stays readable.
      emitLocked(s, ProtocolType::CloseSessionResponse, s.nextSeq, {});
      s.ended = true;
      s.inflight.clear();
      s.backlog.clear();
      s.Wake();
      forgetLocked(s.id);
      return;
    default:
      if (IsDataType(type) && !payload.empty() && !s.closed) {
        s.inbox.push_back(std::move(payload));
        (void)s.readable.TrySend(1);
      }
      return;
  }
}

void PacketUnderlay::Input(const Metadata& meta, std::span<const uint8_t> payload) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    auto it = sessions_.find(meta.session);
    if (it == sessions_.end()) {
      // A new session opens only with its first segment; a close for one already gone is
      // answered again, since the first answer may have been lost.
      if (!client_ && meta.type == ProtocolType::OpenSessionRequest && meta.seq == 0 &&
          meta.session != 0) {
        auto s = std::make_shared<Session>();
        s->id = meta.session;
        s->lastHeard = PktClock::now();
        it = sessions_.emplace(s->id, std::move(s)).first;
        everOpened_ = true;
      } else if (meta.type == ProtocolType::CloseSessionRequest) {
        Session gone;
        gone.id = meta.session;
        emitLocked(gone, ProtocolType::CloseSessionResponse, 0, {});
        return;
      } else {
        return;
      }
    }
    std::shared_ptr<Session> keep = it->second;
    Session& s = *keep;
    s.lastHeard = PktClock::now();
    const ProtocolType ack =
        client_ ? ProtocolType::AckServerToClient : ProtocolType::AckClientToServer;
    const ProtocolType data =
        client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
    if (meta.type == ProtocolType::CloseSessionResponse) {
      if (s.closed) {
        s.ended = true;
        s.Wake();
        forgetLocked(s.id);
      }
      return;
    }
    if (meta.type == ack || meta.type == data) ackedLocked(s, meta);
    if (meta.type == ack) return;
    if (meta.type != data && !IsSessionType(meta.type)) return;
    // A sequenced segment: taken when it fits the window, acknowledged in any case.
    // A full buffer takes nothing more (a probe of its shut window is only acknowledged), but
    // the one segment that lets what waits behind a gap through.
    const bool room = s.Window() > 0 || (meta.seq == s.recvNext && !s.early.empty());
    // What the acknowledgement names: this segment when it is kept (or was before), else
    // nothing new, so that the sender keeps a dropped one to send again.
    uint32_t named = meta.seq;
    if (!mieruPktBefore(meta.seq, s.recvNext) &&
        (!mieruPktBefore(meta.seq, s.recvNext + kUdpReceiveWindow) || !room)) {
      named = s.recvNext - 1;
    }
    if (!mieruPktBefore(meta.seq, s.recvNext) &&
        mieruPktBefore(meta.seq, s.recvNext + kUdpReceiveWindow) && room) {
      s.early.try_emplace(meta.seq, meta.type,
                          std::vector<uint8_t>(payload.begin(), payload.end()));
      while (!s.ended) {
        auto next = s.early.find(s.recvNext);
        if (next == s.early.end()) break;
        auto [type, body] = std::move(next->second);
        s.early.erase(next);
        ++s.recvNext;
        deliverLocked(s, type, std::move(body), after);
      }
    }
    if (!s.ended) ackLocked(s, named);
  }
  for (auto& fn : after) fn();
}

void PacketUnderlay::tick() {
  std::lock_guard lock(mu_);
  const auto now = PktClock::now();
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (auto& keep : all) {
    Session& s = *keep;
    if (s.ended) continue;
    if (now - s.lastHeard > timeouts_.silence) {
      endLocked(s, "timed out");
      continue;
    }
    bool lost = false;
    for (auto& o : s.inflight) {
      const auto wait = std::min<PktClock::duration>(
          s.rto * (1u << std::min<uint32_t>(o.sends - 1, 5)), timeouts_.maxRto);
      if (o.acked || now - o.sent < wait) continue;
      // A probe of a shut window is not a loss: the reader is only slow.
      if (o.sends >= kMieruPktMaxSends && s.peerWindow > 0) {
        lost = true;
        break;
      }
      ++o.sends;
      o.later = 0;
      o.sent = now;
      emitLocked(s, o.type, o.seq, o.payload);
      if (!mieruPktBefore(o.seq, s.recoverSeq)) {
        s.ssthresh = std::max(2.0, s.cwnd / 2);
        s.cwnd = std::max(2.0, s.cwnd / 2);
        s.recoverSeq = s.nextSeq;
      }
    }
    if (lost) {
      endLocked(s, "timed out");
      continue;
    }
    flushLocked(s);
    if (now - s.lastSent > kMieruPktKeepAlive) ackLocked(s, s.recvNext - 1);
  }
}

Task<void> PacketUnderlay::tickLoop() {
  std::weak_ptr<PacketUnderlay> weak = weak_from_this();
  // Held while there are sessions: one its user has closed still has its close to finish.
  std::shared_ptr<PacketUnderlay> hold;
  for (;;) {
    bool busy = false;
    {
      auto self = weak.lock();
      if (!self || self->broken_) co_return;
      self->tick();
      std::lock_guard lock(self->mu_);
      for (auto& [id, s] : self->sessions_) busy = busy || !s->inflight.empty();
      hold = self->client_ && !self->sessions_.empty() ? self : nullptr;
    }
    (void)co_await SleepFor(busy ? kMieruPktBusyTick : kMieruPktIdleTick);
  }
}

Task<void> PacketUnderlay::readLoop(std::shared_ptr<net::PacketConn> pc) {
  std::weak_ptr<PacketUnderlay> weak = weak_from_this();
  std::vector<uint8_t> buffer(kUdpMtu + 512);
  for (;;) {
    auto got = co_await pc->ReadFrom(buffer);
    auto self = weak.lock();
    if (!self) co_return;
    if (!got) {
      if (pc == self->pc_ && !self->broken_) (void)self->Close();
      co_return;
    }
    auto opened = OpenDatagram(self->sealer_.key, std::span(buffer).first(got->n));
    if (opened) self->Input(opened->meta, opened->payload);
  }
}

Task<void> PacketUnderlay::writeLoop(std::shared_ptr<net::PacketConn> pc) {
  std::weak_ptr<PacketUnderlay> weak = weak_from_this();
  std::vector<std::vector<uint8_t>> batch;
  for (;;) {
    net::Addr to;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->outMu_);
      batch.swap(self->out_);
      to = self->remote_;
    }
    // A datagram the socket refuses is lost, as on the network.
    for (auto& d : batch) (void)co_await pc->WriteTo(d, to);
    batch.clear();
    std::optional<uint8_t> woke;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->outMu_);
      if (!self->out_.empty()) continue;
    }
    // The channel is closed with the underlay; it is kept alive by the loop's own reference.
    auto self = weak.lock();
    if (!self) co_return;
    auto* ready = &self->outReady_;
    self.reset();
    woke = co_await ready->Receive();
    if (!woke) co_return;
  }
}

Task<Result<std::unique_ptr<net::Conn>>> PacketUnderlay::Open(HandshakeMode mode) {
  auto s = std::make_shared<Session>();
  {
    std::lock_guard lock(mu_);
    if (broken_) co_return Fail("mieru connection is closed");
    do {
      s->id = RandomU32();
    } while (s->id == 0 || sessions_.contains(s->id));
    s->lastHeard = PktClock::now();
    sessions_[s->id] = s;
    everOpened_ = true;
    queueLocked(*s, ProtocolType::OpenSessionRequest, {});
    flushLocked(*s);
  }
  std::unique_ptr<net::Conn> session =
      deadline::NewConn(std::make_unique<PacketSession>(shared_from_this(), s));
  if (mode == HandshakeMode::Standard) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (s->responded) break;
        if (s->ended) co_return Fail("mieru connection closed before the session opened");
      }
      (void)co_await s->opened.Receive();
    }
    if (s->status != 0) co_return Fail(Errorf("mieru session refused: status {}", s->status));
  }
  co_return std::move(session);
}

Task<Result<std::unique_ptr<net::Conn>>> OpenClientPacketSession(
    std::unique_ptr<net::PacketConn> pc, net::Addr server, std::string_view username,
    std::string_view password, HandshakeMode mode, const TrafficPattern& pattern,
    PacketTimeouts timeouts) {
  const Key key = KeyAt(HashPassword(password, username), UnixSeconds());
  auto executor = co_await asio::this_coro::executor;
  auto u = PacketUnderlay::Client(std::move(pc), std::move(server), key, std::string(username),
                                  executor, pattern, timeouts);
  co_return co_await u->Open(mode);
}

std::shared_ptr<PacketServer> PacketServer::New(std::vector<ServerUser> users, bool hintMandatory,
                                                std::shared_ptr<ReplayCache> replay,
                                                TrafficPattern pattern, SendTo send,
                                                net::Addr local, Accept accept,
                                                asio::any_io_executor executor) {
  std::shared_ptr<PacketServer> s(new PacketServer());
  s->users_ = std::move(users);
  s->hintMandatory_ = hintMandatory;
  s->replay_ = std::move(replay);
  s->pattern_ = std::move(pattern);
  s->send_ = std::move(send);
  s->local_ = std::move(local);
  s->accept_ = std::move(accept);
  s->executor_ = executor;
  Spawn(executor, s->reapLoop());
  return s;
}

PacketServer::~PacketServer() {
  Close();
}

void PacketServer::Close() {
  std::unordered_map<std::string, std::vector<std::shared_ptr<PacketUnderlay>>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(clients_);
  }
  for (auto& [addr, us] : left) {
    for (auto& u : us) (void)u->Close();
  }
}

size_t PacketServer::Clients() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [addr, us] : clients_) n += us.size();
  return n;
}

std::array<Key, 3> PacketServer::keysOf(const ServerUser& user, int64_t unixSeconds) {
  // The slot nearest to the time, as the keys are derived.
  const int64_t slot = (unixSeconds + kKeySlotSeconds / 2) / kKeySlotSeconds;
  std::lock_guard lock(keysMu_);
  if (slot != keysSlot_) {
    keys_.clear();
    keysSlot_ = slot;
  }
  auto [it, fresh] = keys_.try_emplace(&user);
  if (fresh) it->second = KeysAround(user.hashedPassword, unixSeconds);
  return it->second;
}

std::shared_ptr<PacketUnderlay> PacketServer::admit(std::span<const uint8_t> d,
                                                    const net::Addr& from, int64_t unixSeconds) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return nullptr;
  const std::span<const uint8_t, kNonceSize> nonce(d.data(), kNonceSize);
  for (const ServerUser* user : UsersToTry(nonce, users_, hintMandatory_)) {
    for (const Key& key : keysOf(*user, unixSeconds)) {
      auto opened = OpenDatagram(key, d);
      if (!opened) continue;
      const int64_t skew = static_cast<int64_t>(opened->meta.minutes) - unixSeconds / 60;
      if (opened->meta.type != ProtocolType::OpenSessionRequest || opened->meta.seq != 0 ||
          skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes ||
          !replay_->Admit(d.first(kNonceSize + kSealedMetadataSize), unixSeconds)) {
        return nullptr;
      }
      std::weak_ptr<PacketServer> weak = weak_from_this();
      auto send = [weak, from](std::vector<uint8_t> datagram) {
        if (auto self = weak.lock()) self->send_(datagram, from);
      };
      auto accept = [weak, name = user->name](std::unique_ptr<net::Conn> session) {
        if (auto self = weak.lock()) self->accept_(std::move(session), name);
      };
      return PacketUnderlay::Server(std::move(send), local_, from, key, std::move(accept),
                                    executor_, pattern_);
    }
  }
  return nullptr;
}

void PacketServer::Input(std::span<const uint8_t> d, const net::Addr& from, int64_t unixSeconds) {
  const std::string where = from.String();
  std::vector<std::shared_ptr<PacketUnderlay>> known;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (auto it = clients_.find(where); it != clients_.end()) known = it->second;
  }
  for (auto& u : known) {
    if (u->Broken()) continue;
    if (auto opened = OpenDatagram(u->KeyBytes(), d)) {
      u->Input(opened->meta, opened->payload);
      return;
    }
  }
  auto fresh = admit(d, from, unixSeconds);
  if (!fresh) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)fresh->Close();
      return;
    }
    clients_[where].push_back(fresh);
  }
  if (auto opened = OpenDatagram(fresh->KeyBytes(), d)) fresh->Input(opened->meta, opened->payload);
}

Task<void> PacketServer::reapLoop() {
  std::weak_ptr<PacketServer> weak = weak_from_this();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::shared_ptr<PacketUnderlay>> gone;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
        for (auto it = self->clients_.begin(); it != self->clients_.end();) {
          std::erase_if(it->second, [&](const std::shared_ptr<PacketUnderlay>& u) {
            if (!u->Idle()) return false;
            gone.push_back(u);
            return true;
          });
          it = it->second.empty() ? self->clients_.erase(it) : std::next(it);
        }
      }
      for (auto& u : gone) (void)u->Close();
    }
    (void)co_await SleepFor(5s);
  }
}

}  // namespace tessik::mieru
