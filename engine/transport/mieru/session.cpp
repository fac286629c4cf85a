#include "transport/mieru/session.h"

#include <sodium.h>

#include <chrono>
#include <cstring>

#include "common/net/deadline/deadline.h"
#include "common/net/io.h"
#include "common/runtime.h"

namespace tessik::mieru {

namespace {

// Random padding after each segment: up to this many bytes.
constexpr uint32_t kMieruMaxSuffix = 32;
constexpr uint16_t kMieruWindow = 256;
// Payloads queued for one session before the underlay's reader waits for it.
constexpr size_t kMieruInbox = 16;

const Error& mieruErrPacketInvalid() {
  static const Error& e = *new Error(Error::Sentinel("packet invalid"));
  return e;
}

}  // namespace

struct Underlay::State {
  uint32_t id = 0;
  sync::Channel<std::vector<uint8_t>> inbox{kMieruInbox};
  sync::Channel<uint8_t> opened{1};
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> recvSeq{0};
  std::atomic<bool> closed{false};  // by this side's user
  std::atomic<bool> ended{false};   // by the peer or the underlay
};

// One session as a stream. Its reads cannot be interrupted by a deadline of their own: the
// deadline wrapper around it does that. It has no upstream, so closing its write side closes
// the session rather than the shared connection beneath.
class MuxSession final : public net::Conn {
 public:
  MuxSession(std::shared_ptr<Underlay> u, std::shared_ptr<Underlay::State> st)
      : u_(std::move(u)), st_(std::move(st)) {}
  ~MuxSession() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) co_return size_t{0};
    while (pendingOff_ == pending_.size()) {
      auto next = co_await st_->inbox.Receive();
      if (!next) co_return Fail(st_->closed ? ErrNetClosing() : ErrEOF());
      pending_ = std::move(*next);
      pendingOff_ = 0;
    }
    const size_t n = std::min(buffer.size(), pending_.size() - pendingOff_);
    std::memcpy(buffer.data(), &pending_[pendingOff_], n);
    pendingOff_ += n;
    co_return n;
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (st_->closed) co_return Fail(ErrNetClosing());
    const ProtocolType type =
        u_->client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
    for (size_t off = 0; off < bytes.size(); off += kMaxStreamPayload) {
      const auto chunk = bytes.subspan(off, std::min(kMaxStreamPayload, bytes.size() - off));
      if (auto st = co_await u_->sendOf(st_, type, chunk); !st) co_return Fail(st.error());
    }
    co_return bytes.size();
  }

  Status Close() override {
    if (st_->closed.exchange(true)) return {};
    st_->inbox.Close();
    // Named first: GCC 12 copies a coroutine's arguments bitwise when they are not moved.
    std::shared_ptr<Underlay::State> st = st_;
    Spawn(u_->executor_, u_->closeSession(std::move(st)));
    return {};
  }
  net::Addr LocalAddr() const override { return u_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return u_->RemoteAddr(); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Underlay> u_;
  std::shared_ptr<Underlay::State> st_;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
};

Underlay::Underlay(std::unique_ptr<net::Conn> conn, bool client, const Key& key)
    : conn_(std::move(conn)), client_(client), sendCipher_(key), recvCipher_(key) {
  local_ = conn_->LocalAddr();
  remote_ = conn_->RemoteAddr();
}

Underlay::~Underlay() {
  (void)conn_->Close();
}

std::shared_ptr<Underlay> Underlay::Client(std::unique_ptr<net::Conn> conn, const Key& key,
                                           std::string username, asio::any_io_executor executor,
                                           TrafficPattern pattern) {
  std::shared_ptr<Underlay> u(new Underlay(std::move(conn), true, key));
  u->username_ = std::move(username);
  u->pattern_ = std::move(pattern);
  u->executor_ = executor;
  Spawn(std::move(executor), u->readLoop(std::nullopt));
  return u;
}

std::shared_ptr<Underlay> Underlay::Server(std::unique_ptr<net::Conn> conn, const Cipher& recv,
                                           const Metadata& first, Accept accept,
                                           asio::any_io_executor executor, TrafficPattern pattern) {
  std::shared_ptr<Underlay> u(new Underlay(std::move(conn), false, recv.KeyBytes()));
  u->recvCipher_ = recv;
  u->pattern_ = std::move(pattern);
  u->accept_ = std::move(accept);
  u->executor_ = executor;
  std::optional<Metadata> head = first;
  Spawn(std::move(executor), u->readLoop(std::move(head)));
  return u;
}

size_t Underlay::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Status Underlay::Close() {
  broken_ = true;
  return conn_->Close();
}

std::shared_ptr<Underlay::State> Underlay::find(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Underlay::forget(uint32_t id) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
    // A client's connection serves only while it has sessions: marked first, so that no
    // new session is put on it while it closes.
    idle = client_ && sessions_.empty();
    if (idle) broken_ = true;
  }
  if (idle) (void)conn_->Close();
}

Task<Status> Underlay::send(Metadata meta, std::span<const uint8_t> payload) {
  meta.payloadLen = static_cast<uint16_t>(payload.size());
  meta.suffix = static_cast<uint8_t>(RandomU32() % (kMieruMaxSuffix + 1));
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  const bool first = !sendCipher_.Started();
  std::vector<uint8_t> segment((first ? kNonceSize : 0) + kSealedMetadataSize +
                               (payload.empty() ? 0 : payload.size() + kTagSize) + meta.suffix);
  uint8_t* out = segment.data();
  if (first) {
    std::array<uint8_t, kNonceSize> nonce{};
    RandomBytes(nonce);
    const bool hinted = pattern_.ShapeNonce(nonce);
    if (client_ && hinted) SetUserHint(nonce, username_);
    sendCipher_.Start(nonce);
    std::memcpy(out, nonce.data(), kNonceSize);
    out += kNonceSize;
  }
  sendCipher_.Seal(meta.Encode(), out);
  out += kSealedMetadataSize;
  if (!payload.empty()) {
    sendCipher_.Seal(payload, out);
    out += payload.size() + kTagSize;
  }
  RandomBytes({out, meta.suffix});
  if (!pattern_.fragment) {
    auto n = co_await conn_->Write(segment);
    if (!n) {
      broken_ = true;
      co_return Fail(n.error());
    }
    co_return Status{};
  }
  // Pieces of random size with random waits between them, so that no write boundary or
  // timing gives the segment's size away.
  std::span<const uint8_t> rest(segment);
  while (!rest.empty()) {
    const size_t piece = 1 + randombytes_uniform(static_cast<uint32_t>(rest.size()));
    auto n = co_await conn_->Write(rest.first(piece));
    if (!n) {
      broken_ = true;
      co_return Fail(n.error());
    }
    rest = rest.subspan(piece);
    if (rest.empty() || pattern_.maxSleepMs == 0) continue;
    const auto wait = randombytes_uniform(static_cast<uint32_t>(pattern_.maxSleepMs) + 1);
    (void)co_await SleepFor(std::chrono::milliseconds(wait));
  }
  co_return Status{};
}

Task<Status> Underlay::sendOf(const std::shared_ptr<State>& st, ProtocolType type,
                              std::span<const uint8_t> payload) {
  Metadata m;
  m.type = type;
  m.minutes = UnixMinutes();
  m.session = st->id;
  m.seq = st->seq++;
  if (IsDataType(type)) {
    m.unacked = st->recvSeq;
    m.window = kMieruWindow;
  }
  co_return co_await send(m, payload);
}

Task<Result<std::vector<uint8_t>>> Underlay::readBody(const Metadata& meta) {
  std::array<uint8_t, 255> skip{};
  if (meta.prefix > 0) {
    if (auto st = co_await net::ReadFull(*conn_, {skip.data(), meta.prefix}); !st) {
      co_return Fail(st.error());
    }
  }
  std::vector<uint8_t> plain;
  if (meta.payloadLen > 0) {
    std::vector<uint8_t> sealed(meta.payloadLen + kTagSize);
    if (auto st = co_await net::ReadFull(*conn_, sealed); !st) co_return Fail(st.error());
    plain.resize(meta.payloadLen);
    if (!recvCipher_.Open(sealed, plain.data())) {
      co_return Fail("mieru payload authentication failed");
    }
  }
  if (meta.suffix > 0) {
    if (auto st = co_await net::ReadFull(*conn_, {skip.data(), meta.suffix}); !st) {
      co_return Fail(st.error());
    }
  }
  co_return plain;
}

Task<void> Underlay::readLoop(std::optional<Metadata> first) {
  auto self = shared_from_this();
  const ProtocolType peerData =
      client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
  for (;;) {
    Metadata meta;
    if (first) {
      meta = *first;
      first.reset();
    } else {
      if (!recvCipher_.Started()) {
        std::array<uint8_t, kNonceSize> nonce{};
        if (!co_await net::ReadFull(*conn_, nonce)) break;
        recvCipher_.Start(nonce);
      }
      std::array<uint8_t, kSealedMetadataSize> sealed{};
      if (!co_await net::ReadFull(*conn_, sealed)) break;
      std::array<uint8_t, kMetadataSize> plain{};
      if (!recvCipher_.Open(sealed, plain.data())) break;
      auto decoded = Metadata::Decode(plain);
      if (!decoded) break;
      meta = *decoded;
    }
    auto body = co_await readBody(meta);
    if (!body) break;
    auto st = find(meta.session);
    if (meta.type == peerData) {
      if (st && !body->empty()) {
        st->recvSeq = meta.seq + 1;
        (void)co_await st->inbox.Send(std::move(*body));
      }
      continue;
    }
    switch (meta.type) {
      case ProtocolType::OpenSessionRequest: {
        if (client_ || st || meta.session == 0) break;
        auto fresh = std::make_shared<State>();
        fresh->id = meta.session;
        {
          std::lock_guard lock(mu_);
          sessions_[fresh->id] = fresh;
        }
        if (!body->empty()) (void)fresh->inbox.TrySend(std::move(*body));
        if (!co_await sendOf(fresh, ProtocolType::OpenSessionResponse, {})) break;
        accept_(deadline::NewConn(std::make_unique<MuxSession>(self, fresh)));
        break;
      }
      case ProtocolType::OpenSessionResponse:
        if (st) (void)st->opened.TrySend(meta.status);
        break;
      case ProtocolType::CloseSessionRequest:
        if (st) {
          st->ended = true;
          st->inbox.Close();
          st->opened.Close();
          (void)co_await sendOf(st, ProtocolType::CloseSessionResponse, {});
          forget(st->id);
        }
        break;
      case ProtocolType::CloseSessionResponse:
        if (st) {
          st->ended = true;
          st->inbox.Close();
          forget(st->id);
        }
        break;
      default:
        break;
    }
    if (meta.type == ProtocolType::CloseConnRequest ||
        meta.type == ProtocolType::CloseConnResponse ||
        meta.type ==
            (client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient)) {
      break;
    }
    if (broken_ && Sessions() == 0) break;
  }
  broken_ = true;
  std::map<uint32_t, std::shared_ptr<State>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(sessions_);
  }
  for (auto& [id, st] : left) {
    st->ended = true;
    st->inbox.Close();
    st->opened.Close();
  }
  (void)conn_->Close();
}

Task<void> Underlay::closeSession(std::shared_ptr<State> st) {
  auto self = shared_from_this();
  if (!st->ended && find(st->id)) {
    (void)co_await sendOf(st, ProtocolType::CloseSessionRequest, {});
  }
  forget(st->id);
}

Task<Result<std::unique_ptr<net::Conn>>> Underlay::Open(HandshakeMode mode) {
  auto st = std::make_shared<State>();
  {
    std::lock_guard lock(mu_);
    if (broken_) co_return Fail("mieru connection is closed");
    do {
      st->id = RandomU32();
    } while (st->id == 0 || sessions_.contains(st->id));
    sessions_[st->id] = st;
  }
  if (auto sent = co_await sendOf(st, ProtocolType::OpenSessionRequest, {}); !sent) {
    forget(st->id);
    co_return Fail(sent.error());
  }
  std::unique_ptr<net::Conn> session =
      deadline::NewConn(std::make_unique<MuxSession>(shared_from_this(), st));
  if (mode == HandshakeMode::Standard) {
    auto status = co_await st->opened.Receive();
    if (!status) co_return Fail("mieru connection closed before the session opened");
    if (*status != 0) co_return Fail(Errorf("mieru session refused: status {}", *status));
  }
  co_return std::move(session);
}

Task<Result<std::unique_ptr<net::Conn>>> OpenClientSession(std::unique_ptr<net::Conn> underlay,
                                                           std::string_view username,
                                                           std::string_view password,
                                                           HandshakeMode mode,
                                                           const TrafficPattern& pattern) {
  const Key key = KeyAt(HashPassword(password, username), UnixSeconds());
  auto executor = co_await asio::this_coro::executor;
  auto u = Underlay::Client(std::move(underlay), key, std::string(username), executor, pattern);
  co_return co_await u->Open(mode);
}

int64_t UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

uint32_t UnixMinutes() {
  return static_cast<uint32_t>(UnixSeconds() / 60);
}

std::vector<const ServerUser*> UsersToTry(std::span<const uint8_t, kNonceSize> nonce,
                                          const std::vector<ServerUser>& users,
                                          bool hintMandatory) {
  std::vector<const ServerUser*> order;
  for (const auto& u : users) {
    if (MatchesUserHint(nonce, u.name)) order.push_back(&u);
  }
  if (!hintMandatory) {
    for (const auto& u : users) {
      if (!MatchesUserHint(nonce, u.name)) order.push_back(&u);
    }
  }
  return order;
}

bool ReplayCache::Admit(std::span<const uint8_t> head, int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  auto dropOldest = [this] {
    auto it = seen_.find(order_.front().second);
    // A head admitted again after it expired has a later entry of its own.
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  };
  while (!order_.empty() && order_.front().first <= unixSeconds) dropOldest();
  std::string key(reinterpret_cast<const char*>(head.data()), head.size());
  if (auto it = seen_.find(key); it != seen_.end() && it->second > unixSeconds) return false;
  while (!order_.empty() && order_.size() >= capacity_) dropOldest();
  const int64_t expires = unixSeconds + (2 * kMaxClockSkewMinutes + 1) * 60;
  seen_[key] = expires;
  order_.emplace_back(expires, std::move(key));
  return true;
}

size_t ReplayCache::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

Task<Status> ServeServerUnderlay(
    std::unique_ptr<net::Conn> conn, const std::vector<ServerUser>& users, bool hintMandatory,
    ReplayCache& replay, int64_t unixSeconds,
    std::function<void(std::unique_ptr<net::Conn>, std::string)> accept,
    const TrafficPattern& pattern) {
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> head{};
  if (auto st = co_await net::ReadFull(*conn, head); !st) {
    (void)conn->Close();
    co_return Fail(st.error());
  }
  const std::span<const uint8_t, kNonceSize> nonce(head.data(), kNonceSize);
  const std::span<const uint8_t> sealed(&head[kNonceSize], kSealedMetadataSize);
  std::array<uint8_t, kMetadataSize> plain{};
  for (const ServerUser* user : UsersToTry(nonce, users, hintMandatory)) {
    for (const Key& key : KeysAround(user->hashedPassword, unixSeconds)) {
      Cipher cipher(key);
      cipher.Start(nonce);
      if (!cipher.Open(sealed, plain.data())) continue;
      auto meta = Metadata::Decode(plain);
      Status refused;
      if (!meta) {
        refused = Fail(meta.error());
      } else if (meta->type != ProtocolType::OpenSessionRequest) {
        refused = Fail(Errorf("mieru connection did not open a session: type {}",
                              static_cast<int>(meta->type)));
      } else {
        const int64_t skew = static_cast<int64_t>(meta->minutes) - unixSeconds / 60;
        if (skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes) {
          refused = Fail(Errorf("mieru time stamp {} minutes off", skew));
        } else if (!replay.Admit(head, unixSeconds)) {
          refused = Fail("mieru replayed segment");
        }
      }
      if (!refused) {
        (void)conn->Close();
        co_return refused;
      }
      (void)conn->SetReadDeadline(net::kNoDeadline);
      auto executor = co_await asio::this_coro::executor;
      Underlay::Server(
          std::move(conn), cipher, *meta,
          [accept = std::move(accept), name = user->name](std::unique_ptr<net::Conn> session) {
            accept(std::move(session), name);
          },
          executor, pattern);
      co_return Status{};
    }
  }
  (void)conn->Close();
  co_return Fail("no user matches");
}

Task<Status> WriteRequest(net::Conn& conn, uint8_t command, const socks5::Addr& target) {
  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), target.Bytes().begin(), target.Bytes().end());
  auto n = co_await conn.Write(req);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Task<Result<Request>> ReadRequest(net::Conn& conn) {
  std::array<uint8_t, 3> head{};
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  if (head[0] != 5) co_return Fail(Errorf("unsupported socks version {}", head[0]));
  auto addr = co_await socks5::ReadAddr(conn);
  if (!addr) co_return Fail(addr.error());
  co_return Request{head[1], *addr};
}

std::span<const uint8_t> SuccessReply() {
  static constexpr std::array<uint8_t, 10> kReply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return kReply;
}

Task<Status> ReadReply(net::Conn& conn) {
  std::array<uint8_t, 3> head{};
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  if (head[0] != 5) co_return Fail(Errorf("unsupported socks version {}", head[0]));
  auto addr = co_await socks5::ReadAddr(conn);
  if (!addr) co_return Fail(addr.error());
  if (head[1] != 0) co_return Fail(socks5::SocksError(head[1]));
  co_return Status{};
}
net::Awaitable<Result<net::ReadFromResult>> AssociationPacketConn::ReadFrom(
    std::span<uint8_t> buffer) {
  if (broken_) co_return Fail(mieruErrPacketInvalid());
  std::array<uint8_t, 3> head{};
  if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
  const size_t len = static_cast<size_t>(head[1]) << 8 | head[2];
  if (head[0] != 0x00 || len > frame_.size()) {
    broken_ = true;
    co_return Fail(mieruErrPacketInvalid());
  }
  const std::span<uint8_t> datagram(frame_.data(), len);
  if (auto st = co_await net::ReadFull(*conn_, datagram); !st) co_return Fail(st.error());
  uint8_t end = 0;
  if (auto st = co_await net::ReadFull(*conn_, {&end, 1}); !st) co_return Fail(st.error());
  if (end != 0xFF) {
    broken_ = true;
    co_return Fail(mieruErrPacketInvalid());
  }
  auto packet = socks5::DecodeUDPPacket(datagram);
  if (!packet) {
    broken_ = true;
    co_return Fail(Error::WithCause("packet invalid: " + packet.error().Text(), packet.error()));
  }
  const size_t n = std::min(buffer.size(), packet->payload.size());
  if (n > 0) std::memcpy(buffer.data(), packet->payload.data(), n);
  co_return net::ReadFromResult{n, packet->addr.ToSocksAddress().ToUdpAddr()};
}

net::Awaitable<Result<size_t>> AssociationPacketConn::WriteTo(std::span<const uint8_t> bytes,
                                                              const net::Addr& to) {
  const socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.empty()) co_return Fail("address is invalid");
  auto datagram = socks5::EncodeUDPPacket(addr, bytes);
  if (!datagram) co_return Fail(datagram.error());
  if (datagram->size() > kMaxAssociationDatagram) {
    co_return Fail(Errorf("datagram of {} bytes is too long", datagram->size()));
  }
  std::vector<uint8_t> frame;
  frame.reserve(datagram->size() + 4);
  frame.push_back(0x00);
  frame.push_back(static_cast<uint8_t>(datagram->size() >> 8));
  frame.push_back(static_cast<uint8_t>(datagram->size()));
  frame.insert(frame.end(), datagram->begin(), datagram->end());
  frame.push_back(0xFF);
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  auto n = co_await conn_->Write(frame);
  if (!n) co_return Fail(n.error());
  co_return bytes.size();
}

}  // namespace tessik::mieru
