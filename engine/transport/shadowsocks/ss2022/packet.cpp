// The 2022 datagrams: the client's packet connection (one session per connection) and the
// server's session table.

#include <atomic>
#include <cstring>
#include <map>

#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/packet_conn.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/shadowsocks/ss2022/wire.h"

namespace tessik::ss2022 {

namespace {

using namespace wire;

constexpr size_t kSeparate = 16;
constexpr size_t kXNonce = 24;
constexpr uint8_t kTypeClient = 0;
constexpr uint8_t kTypeServer = 1;

Result<uint64_t> RandomId() {
  std::array<uint8_t, 8> b{};
  if (auto st = shadowsocks::RandomBytes(b); !st) return Fail(st.error());
  return Be64(b.data());
}

// The body's header after type and timestamp checks: the offset of the address, or an error.
// `withSession`: the server's reply carries the client's session id.
Result<size_t> CheckBody(const Method& method, std::span<const uint8_t> body, uint8_t type,
                         const uint64_t* clientSession) {
  const size_t fixed = 1 + 8 + (clientSession != nullptr ? 8 : 0) + 2;
  if (body.size() < fixed) return Fail(shadowaead::ErrShortPacket());
  if (body[0] != type) return Fail(ErrBadHeaderType());
  if (!method.FreshTimestamp(Be64(body.data() + 1))) return Fail(ErrBadTimestamp());
  if (clientSession != nullptr && Be64(body.data() + 9) != *clientSession) {
    return Fail(ErrBadSession());
  }
  const size_t padding = Be16(body.data() + fixed - 2);
  if (fixed + padding > body.size()) return Fail(shadowaead::ErrShortPacket());
  return fixed + padding;
}

// Writes type, timestamp, the client's session id when given, and no padding; the size.
size_t PutBodyHeader(const Method& method, uint8_t* p, uint8_t type,
                     const uint64_t* clientSession) {
  p[0] = type;
  PutBe64(p + 1, method.Timestamp());
  size_t n = 9;
  if (clientSession != nullptr) {
    PutBe64(p + n, *clientSession);
    n += 8;
  }
  p[n] = 0;
  p[n + 1] = 0;
  return n + 2;
}

// Makes the AEAD in `slot` once.
template <typename Make>
Status Ensure(std::unique_ptr<shadowaead::Aead>& slot, Make make) {
  if (slot) return {};
  auto aead = make();
  if (!aead) return Fail(aead.error());
  slot = std::move(*aead);
  return {};
}

std::array<uint8_t, kSeparate> SeparateHeader(uint64_t session, uint64_t packet) {
  std::array<uint8_t, kSeparate> header{};
  PutBe64(header.data(), session);
  PutBe64(header.data() + 8, packet);
  return header;
}

// One datagram into `dst`: `header` (session id, packet id), then the body of type, timestamp,
// the client's session id (replies only), no padding, and `plain`. AES methods encrypt the
// separate header under `headerKey` and seal the body with `aead` (the session's subkey);
// ChaCha methods seal everything with `aead` (the key itself) under a random nonce.
Result<std::span<uint8_t>> SealDatagram(const Method& method, shadowaead::Aead& aead,
                                        std::span<const uint8_t> headerKey, bool identity,
                                        const std::array<uint8_t, kSeparate>& header, uint8_t type,
                                        const uint64_t* clientSession, std::span<uint8_t> dst,
                                        std::span<const uint8_t> plain) {
  const size_t bodyHeader = 1 + 8 + (clientSession != nullptr ? 8 : 0) + 2;
  const size_t eih = identity ? method.IdentityHeadersSize() : 0;
  const size_t front = method.UsesAes() ? kSeparate + eih : kXNonce + kSeparate;
  const size_t total = front + bodyHeader + plain.size() + kTag;
  if (dst.size() < total) return Fail(ErrShortBuffer());
  uint8_t* sealed = nullptr;
  std::span<const uint8_t> nonce;
  if (method.UsesAes()) {
    if (auto st = Method::AesBlock(headerKey, header, dst.first<kSeparate>(), true); !st) {
      return Fail(st.error());
    }
    if (eih > 0) {
      if (auto st = method.WritePacketIdentityHeaders(dst.subspan(kSeparate), header); !st) {
        return Fail(st.error());
      }
    }
    sealed = dst.data() + front;
    nonce = std::span(header).subspan(4);
  } else {
    if (auto st = shadowsocks::RandomBytes(dst.first(kXNonce)); !st) return Fail(st.error());
    std::memcpy(dst.data() + kXNonce, header.data(), kSeparate);
    sealed = dst.data() + kXNonce;
    nonce = dst.first(kXNonce);
  }
  uint8_t* body = dst.data() + front;
  const size_t n = PutBodyHeader(method, body, type, clientSession);
  if (!plain.empty()) std::memcpy(body + n, plain.data(), plain.size());
  const size_t sealedLen = static_cast<size_t>(body + n + plain.size() - sealed);
  if (auto st = aead.Seal(sealed, nonce, {sealed, sealedLen}); !st) return Fail(st.error());
  return dst.first(total);
}

struct Unsealed {
  uint64_t session = 0;
  uint64_t packet = 0;
  std::span<uint8_t> body;
};

// The separate header of an AES datagram, decrypted under `key`.
Result<std::array<uint8_t, kSeparate>> AesSeparateHeader(std::span<const uint8_t> key,
                                                         std::span<uint8_t> datagram) {
  if (datagram.size() < kSeparate + kTag) return Fail(shadowaead::ErrShortPacket());
  std::array<uint8_t, kSeparate> header{};
  if (auto st = Method::AesBlock(key, datagram.first<kSeparate>(), header, false); !st) {
    return Fail(st.error());
  }
  return header;
}

// Opens an AES datagram's body in place with the session's `aead`.
Result<Unsealed> OpenAesBody(shadowaead::Aead& aead, const std::array<uint8_t, kSeparate>& header,
                             std::span<uint8_t> datagram) {
  auto sealed = datagram.subspan(kSeparate);
  if (auto st = aead.Open(sealed.data(), std::span(header).subspan(4), sealed); !st) {
    return Fail(st.error());
  }
  return Unsealed{Be64(header.data()), Be64(header.data() + 8), sealed.first(sealed.size() - kTag)};
}

// Opens a ChaCha datagram in place with the key's `aead`.
Result<Unsealed> OpenXDatagram(shadowaead::Aead& aead, std::span<uint8_t> datagram) {
  if (datagram.size() < kXNonce + kSeparate + kTag) return Fail(shadowaead::ErrShortPacket());
  auto sealed = datagram.subspan(kXNonce);
  if (auto st = aead.Open(sealed.data(), datagram.first(kXNonce), sealed); !st) {
    return Fail(st.error());
  }
  return Unsealed{Be64(sealed.data()), Be64(sealed.data() + 8),
                  sealed.subspan(kSeparate, sealed.size() - kTag - kSeparate)};
}

// The client side: one session per packet connection.
class ClientPacketConn final : public shadowsocks::CodecPacketConn {
 public:
  ClientPacketConn(std::unique_ptr<net::EnhancePacketConn> inner,
                   std::shared_ptr<const Method> method, uint64_t session)
      : CodecPacketConn(std::move(inner)), method_(std::move(method)), session_(session) {}

 private:
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                  std::span<const uint8_t> plain) const override {
    const auto header = SeparateHeader(session_, packetId_.fetch_add(1));
    std::lock_guard lock(sealMu_);
    auto made = Ensure(sealAead_, [&] {
      return method_->UsesAes()
                 ? method_->SessionAead(method_->UserKey(), std::span(header).first(8))
                 : method_->PacketXAead();
    });
    if (!made) return Fail(made.error());
    // The first key opens the separate header at the first hop; the body is the user's.
    return SealDatagram(*method_, *sealAead_, method_->Keys().front(), true, header, kTypeClient,
                        nullptr, dst, plain);
  }

  Result<std::span<uint8_t>> Open(std::span<uint8_t> datagram) const override {
    std::lock_guard lock(openMu_);
    Result<Unsealed> opened = Fail(shadowsocks::ErrMessageAuthentication());
    // A server session enters the table only with a datagram that opened and passed the
    // checks: forged ones must not push a real session's replay window out.
    std::unique_ptr<shadowaead::Aead> freshAead;
    if (method_->UsesAes()) {
      // Replies come under the user's key alone.
      auto header = AesSeparateHeader(method_->UserKey(), datagram);
      if (!header) return Fail(header.error());
      auto known = remotes_.find(Be64(header->data()));
      shadowaead::Aead* aead = nullptr;
      if (known != remotes_.end()) {
        aead = known->second.aead.get();
      } else {
        auto made = method_->SessionAead(method_->UserKey(), std::span(*header).first(8));
        if (!made) return Fail(made.error());
        freshAead = std::move(*made);
        aead = freshAead.get();
      }
      opened = OpenAesBody(*aead, *header, datagram);
    } else {
      auto made = Ensure(openAead_, [&] { return method_->PacketXAead(); });
      if (!made) return Fail(made.error());
      opened = OpenXDatagram(*openAead_, datagram);
    }
    if (!opened) return Fail(opened.error());
    auto start = CheckBody(*method_, opened->body, kTypeServer, &session_);
    if (!start) return Fail(start.error());
    auto& remote = Remote(opened->session);
    if (freshAead) remote.aead = std::move(freshAead);
    if (!remote.window.Check(opened->packet)) return Fail(ErrPacketReplayed());
    return opened->body.subspan(*start);
  }

  struct RemoteSession {
    std::unique_ptr<shadowaead::Aead> aead;  // AES methods: the session's subkey
    ReplayWindow window;
    uint64_t used = 0;
  };

  // The server's session `id`, made when new; the table keeps the few most recently used.
  RemoteSession& Remote(uint64_t id) const {
    remotes_[id].used = ++uses_;
    while (remotes_.size() > 4) {
      auto oldest = remotes_.begin();
      for (auto it = remotes_.begin(); it != remotes_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      remotes_.erase(oldest);
    }
    return remotes_[id];
  }

  std::shared_ptr<const Method> method_;
  uint64_t session_;
  mutable std::atomic<uint64_t> packetId_{0};
  mutable std::mutex sealMu_;
  mutable std::unique_ptr<shadowaead::Aead> sealAead_;
  mutable std::mutex openMu_;
  mutable std::unique_ptr<shadowaead::Aead> openAead_;
  mutable std::map<uint64_t, RemoteSession> remotes_;
  mutable uint64_t uses_ = 0;
};

}  // namespace

std::unique_ptr<net::EnhancePacketConn> Method::PacketConn(
    std::unique_ptr<net::EnhancePacketConn> pc) const {
  auto session = RandomId();
  // The random source failing leaves no session id to use; datagrams then fail to seal.
  return std::make_unique<ClientPacketConn>(std::move(pc), shared_from_this(),
                                            session ? *session : 0);
}

struct UdpServer::Session {
  uint64_t client = 0;
  uint64_t server = 0;
  std::unique_ptr<shadowaead::Aead> open;
  std::unique_ptr<shadowaead::Aead> seal;
  ReplayWindow window;
  uint64_t nextPacket = 0;
  std::chrono::steady_clock::time_point lastSeen{};
};

UdpServer::~UdpServer() = default;

size_t UdpServer::Overhead() const {
  return kXNonce + kSeparate + 1 + 8 + 8 + 2 + kTag;
}

size_t UdpServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void UdpServer::Sweep(std::chrono::steady_clock::time_point now) {
  if (now - lastSweep_ < kUdpSessionTimeout / 10) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second->lastSeen > kUdpSessionTimeout ? sessions_.erase(it) : std::next(it);
  }
}

Result<UdpServer::Opened> UdpServer::Open(std::span<uint8_t> datagram) {
  const auto now = std::chrono::steady_clock::now();
  const auto& key = method_->UserKey();
  std::lock_guard lock(mu_);
  Sweep(now);
  std::shared_ptr<Session> fresh;
  std::shared_ptr<Session> session;
  auto find = [&](uint64_t client) {
    auto found = sessions_.find(client);
    if (found != sessions_.end()) return found->second;
    fresh = std::make_shared<Session>();
    fresh->client = client;
    return fresh;
  };
  Result<Unsealed> opened = Fail(shadowaead::ErrShortPacket());
  if (method_->UsesAes()) {
    auto header = AesSeparateHeader(key, datagram);
    if (!header) return Fail(header.error());
    session = find(Be64(header->data()));
    auto made = Ensure(session->open,
                       [&] { return method_->SessionAead(key, std::span(*header).first(8)); });
    if (!made) return Fail(made.error());
    opened = OpenAesBody(*session->open, *header, datagram);
  } else {
    auto made = Ensure(xaead_, [&] { return method_->PacketXAead(); });
    if (!made) return Fail(made.error());
    opened = OpenXDatagram(*xaead_, datagram);
    if (opened) session = find(opened->session);
  }
  if (!opened) return Fail(opened.error());
  auto start = CheckBody(*method_, opened->body, kTypeClient, nullptr);
  if (!start) return Fail(start.error());
  if (!session->window.Check(opened->packet)) return Fail(ErrPacketReplayed());
  // A session counts only once a datagram of it opened and passed the checks.
  if (fresh) {
    auto id = RandomId();
    if (!id) return Fail(id.error());
    fresh->server = *id;
    if (method_->UsesAes()) {
      std::array<uint8_t, 8> sid{};
      PutBe64(sid.data(), fresh->server);
      auto aead = method_->SessionAead(key, sid);
      if (!aead) return Fail(aead.error());
      fresh->seal = std::move(*aead);
    }
    sessions_.emplace(fresh->client, fresh);
  }
  session->lastSeen = now;
  return Opened{std::move(session), opened->body.subspan(*start)};
}

Result<std::span<uint8_t>> UdpServer::Seal(Session& session, std::span<uint8_t> dst,
                                           std::span<const uint8_t> plain) {
  std::lock_guard lock(mu_);
  const auto header = SeparateHeader(session.server, session.nextPacket++);
  shadowaead::Aead* aead = session.seal.get();
  if (!method_->UsesAes()) {
    auto made = Ensure(xaead_, [&] { return method_->PacketXAead(); });
    if (!made) return Fail(made.error());
    aead = xaead_.get();
  }
  return SealDatagram(*method_, *aead, method_->UserKey(), false, header, kTypeServer,
                      &session.client, dst, plain);
}

}  // namespace tessik::ss2022
