#include "transport/mieru/session.h"

#include <chrono>
#include <cstring>

#include "common/net/io.h"

namespace tessik::mieru {

namespace {

// Random padding after each segment: up to this many bytes.
constexpr uint32_t kMieruMaxSuffix = 32;
// How far a client's time stamp may be from the server's clock.
constexpr int64_t kMieruMaxClockSkewMinutes = 3;
constexpr uint16_t kMieruWindow = 256;

uint32_t mieruNowMinutes() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<minutes>(system_clock::now().time_since_epoch()).count());
}

int64_t mieruNowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const Error& mieruErrPacketInvalid() {
  static const Error& e = *new Error(Error::Sentinel("packet invalid"));
  return e;
}

}  // namespace

Session::Session(std::unique_ptr<net::Conn> underlay, bool client, const Key& key, uint32_t id)
    : underlay_(std::move(underlay)),
      client_(client),
      sendCipher_(key),
      recvCipher_(key),
      id_(id) {}

Metadata Session::newMeta(ProtocolType type) const {
  Metadata m;
  m.type = type;
  m.minutes = mieruNowMinutes();
  m.session = id_;
  if (IsDataType(type)) {
    m.unacked = recvSeq_;
    m.window = kMieruWindow;
  }
  return m;
}

net::Awaitable<Status> Session::sendSegment(Metadata meta, std::span<const uint8_t> payload) {
  meta.seq = sendSeq_++;
  meta.payloadLen = static_cast<uint16_t>(payload.size());
  meta.suffix = static_cast<uint8_t>(RandomU32() % (kMieruMaxSuffix + 1));
  const bool first = !sendCipher_.Started();
  std::vector<uint8_t> segment((first ? kNonceSize : 0) + kSealedMetadataSize +
                               (payload.empty() ? 0 : payload.size() + kTagSize) + meta.suffix);
  uint8_t* out = segment.data();
  if (first) {
    std::array<uint8_t, kNonceSize> nonce{};
    RandomBytes(nonce);
    sendCipher_.Start(nonce);
    std::memcpy(out, nonce.data(), kNonceSize);
    out += kNonceSize;
  }
  const auto plainMeta = meta.Encode();
  sendCipher_.Seal(plainMeta, out);
  out += kSealedMetadataSize;
  if (!payload.empty()) {
    sendCipher_.Seal(payload, out);
    out += payload.size() + kTagSize;
  }
  RandomBytes({out, meta.suffix});
  auto n = co_await underlay_->Write(segment);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

net::Awaitable<Status> Session::SendOpen(std::span<const uint8_t, kNonceSize> nonce) {
  sendCipher_.Start(nonce);
  Metadata meta = newMeta(ProtocolType::OpenSessionRequest);
  meta.seq = sendSeq_++;
  meta.suffix = static_cast<uint8_t>(RandomU32() % (kMieruMaxSuffix + 1));
  std::vector<uint8_t> segment(kNonceSize + kSealedMetadataSize + meta.suffix);
  std::memcpy(segment.data(), nonce.data(), kNonceSize);
  sendCipher_.Seal(meta.Encode(), &segment[kNonceSize]);
  RandomBytes({&segment[kNonceSize + kSealedMetadataSize], meta.suffix});
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  auto n = co_await underlay_->Write(segment);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

net::Awaitable<Status> Session::SendOpenResponse() {
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await sendSegment(newMeta(ProtocolType::OpenSessionResponse), {});
}

net::Awaitable<Status> Session::CloseSession() {
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await sendSegment(newMeta(ProtocolType::CloseSessionRequest), {});
}

void Session::Queue(std::span<const uint8_t> bytes) {
  if (pendingOff_ == pending_.size()) {
    pending_.clear();
    pendingOff_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

net::Awaitable<Status> Session::ReadBody(const Metadata& meta) {
  if (meta.prefix > 0) {
    std::array<uint8_t, 255> skip{};
    if (auto st = co_await net::ReadFull(*underlay_, {skip.data(), meta.prefix}); !st) {
      co_return Fail(st.error());
    }
  }
  if (meta.payloadLen > 0) {
    std::vector<uint8_t> sealed(meta.payloadLen + kTagSize);
    if (auto st = co_await net::ReadFull(*underlay_, sealed); !st) co_return Fail(st.error());
    std::vector<uint8_t> plain(meta.payloadLen);
    if (!recvCipher_.Open(sealed, plain.data()))
      co_return Fail("mieru payload authentication failed");
    const ProtocolType peerData =
        client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
    const ProtocolType peerOpen =
        client_ ? ProtocolType::OpenSessionResponse : ProtocolType::OpenSessionRequest;
    if (meta.type == peerData || meta.type == peerOpen) Queue(plain);
  }
  if (meta.suffix > 0) {
    std::array<uint8_t, 255> skip{};
    if (auto st = co_await net::ReadFull(*underlay_, {skip.data(), meta.suffix}); !st) {
      co_return Fail(st.error());
    }
  }
  recvSeq_ = meta.seq + 1;
  co_return Status{};
}

net::Awaitable<Result<Metadata>> Session::ReadSegment() {
  if (!recvCipher_.Started()) {
    std::array<uint8_t, kNonceSize> nonce{};
    if (auto st = co_await net::ReadFull(*underlay_, nonce); !st) co_return Fail(st.error());
    recvCipher_.Start(nonce);
  }
  std::array<uint8_t, kSealedMetadataSize> sealed{};
  if (auto st = co_await net::ReadFull(*underlay_, sealed); !st) co_return Fail(st.error());
  std::array<uint8_t, kMetadataSize> plain{};
  if (!recvCipher_.Open(sealed, plain.data())) {
    co_return Fail("mieru metadata authentication failed");
  }
  auto meta = Metadata::Decode(plain);
  if (!meta) co_return Fail(meta.error());
  if (meta->session != id_ && (IsSessionType(meta->type) || IsDataType(meta->type))) {
    co_return Fail(Errorf("unknown mieru session {}", meta->session));
  }
  const ProtocolType ownData =
      client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
  if (meta->type == ownData) co_return Fail("mieru segment sent the wrong way");
  if (auto st = co_await ReadBody(*meta); !st) co_return Fail(st.error());
  co_return *meta;
}

net::Awaitable<Result<size_t>> Session::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return size_t{0};
  while (pendingOff_ == pending_.size()) {
    if (ended_) co_return Fail(ErrEOF());
    auto meta = co_await ReadSegment();
    if (!meta) co_return Fail(meta.error());
    switch (meta->type) {
      case ProtocolType::OpenSessionResponse:
        if (meta->status != 0) {
          co_return Fail(Errorf("mieru session refused: status {}", meta->status));
        }
        break;
      case ProtocolType::CloseSessionRequest: {
        ended_ = true;
        auto guard = co_await writeMu_.Lock();
        if (guard) (void)co_await sendSegment(newMeta(ProtocolType::CloseSessionResponse), {});
        break;
      }
      case ProtocolType::CloseSessionResponse:
      case ProtocolType::CloseConnRequest:
      case ProtocolType::CloseConnResponse:
        ended_ = true;
        break;
      default:
        break;
    }
  }
  const size_t n = std::min(buffer.size(), pending_.size() - pendingOff_);
  std::memcpy(buffer.data(), &pending_[pendingOff_], n);
  pendingOff_ += n;
  co_return n;
}

net::Awaitable<Result<size_t>> Session::Write(std::span<const uint8_t> bytes) {
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  const ProtocolType type =
      client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
  for (size_t off = 0; off < bytes.size(); off += kMaxStreamPayload) {
    const auto chunk = bytes.subspan(off, std::min(kMaxStreamPayload, bytes.size() - off));
    if (auto st = co_await sendSegment(newMeta(type), chunk); !st) co_return Fail(st.error());
  }
  co_return bytes.size();
}

net::Awaitable<Result<std::unique_ptr<Session>>> OpenClientSession(
    std::unique_ptr<net::Conn> underlay, std::string_view username, std::string_view password,
    HandshakeMode mode) {
  const auto hashed = HashPassword(password, username);
  uint32_t id = 0;
  while (id == 0) id = RandomU32();
  auto session =
      std::make_unique<Session>(std::move(underlay), true, KeyAt(hashed, mieruNowSeconds()), id);
  std::array<uint8_t, kNonceSize> nonce{};
  RandomBytes(nonce);
  SetUserHint(nonce, username);
  if (auto st = co_await session->SendOpen(nonce); !st) {
    (void)session->Close();
    co_return Fail(st.error());
  }
  if (mode == HandshakeMode::Standard) {
    for (;;) {
      auto meta = co_await session->ReadSegment();
      if (!meta) {
        (void)session->Close();
        co_return Fail(meta.error());
      }
      if (meta->type != ProtocolType::OpenSessionResponse) continue;
      if (meta->status != 0) {
        (void)session->Close();
        co_return Fail(Errorf("mieru session refused: status {}", meta->status));
      }
      break;
    }
  }
  co_return std::move(session);
}

net::Awaitable<Result<AcceptedSession>> AcceptServerSession(std::unique_ptr<net::Conn> underlay,
                                                            const std::vector<ServerUser>& users,
                                                            bool hintMandatory,
                                                            int64_t unixSeconds) {
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> head{};
  if (auto st = co_await net::ReadFull(*underlay, head); !st) co_return Fail(st.error());
  const std::span<const uint8_t, kNonceSize> nonce(head.data(), kNonceSize);
  const std::span<const uint8_t> sealed(&head[kNonceSize], kSealedMetadataSize);
  std::vector<const ServerUser*> order;
  for (const auto& u : users) {
    if (MatchesUserHint(nonce, u.name)) order.push_back(&u);
  }
  if (!hintMandatory) {
    for (const auto& u : users) {
      if (!MatchesUserHint(nonce, u.name)) order.push_back(&u);
    }
  }
  std::array<uint8_t, kMetadataSize> plain{};
  for (const ServerUser* user : order) {
    for (const Key& key : KeysAround(user->hashedPassword, unixSeconds)) {
      Cipher cipher(key);
      cipher.Start(nonce);
      if (!cipher.Open(sealed, plain.data())) continue;
      auto meta = Metadata::Decode(plain);
      if (!meta) co_return Fail(meta.error());
      if (meta->type != ProtocolType::OpenSessionRequest) {
        co_return Fail(Errorf("mieru connection did not open a session: type {}",
                              static_cast<int>(meta->type)));
      }
      const int64_t skew = static_cast<int64_t>(meta->minutes) - unixSeconds / 60;
      if (skew > kMieruMaxClockSkewMinutes || skew < -kMieruMaxClockSkewMinutes) {
        co_return Fail(Errorf("mieru time stamp {} minutes off", skew));
      }
      auto session = std::make_unique<Session>(std::move(underlay), false, key, meta->session);
      session->AdoptReadCipher(cipher);
      if (auto st = co_await session->ReadBody(*meta); !st) co_return Fail(st.error());
      if (auto st = co_await session->SendOpenResponse(); !st) co_return Fail(st.error());
      co_return AcceptedSession{std::move(session), user->name};
    }
  }
  co_return Fail("no user matches");
}

net::Awaitable<Status> WriteRequest(net::Conn& conn, uint8_t command, const socks5::Addr& target) {
  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), target.Bytes().begin(), target.Bytes().end());
  auto n = co_await conn.Write(req);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

net::Awaitable<Result<Request>> ReadRequest(net::Conn& conn) {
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

net::Awaitable<Status> ReadReply(net::Conn& conn) {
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
