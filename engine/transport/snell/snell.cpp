#include "transport/snell/snell.h"

#include <sodium.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "transport/shadowsocks/shadowaead/stream.h"

namespace tessik::snell {

Result<std::vector<uint8_t>> DeriveKey(std::span<const uint8_t> psk,
                                       std::span<const uint8_t> salt) {
  if (sodium_init() < 0) return Fail("sodium init failed");
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES) return Fail("snell: bad salt size");
  std::vector<uint8_t> key(32);
  // libsodium's Argon2id has one lane; 3 passes over 8 KiB.
  if (crypto_pwhash_argon2id(key.data(), key.size(), reinterpret_cast<const char*>(psk.data()),
                             psk.size(), salt.data(), 3, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("snell: argon2id failed");
  }
  return key;
}

namespace {

Result<std::unique_ptr<shadowaead::Aead>> Make(std::span<const uint8_t> psk,
                                               std::span<const uint8_t> salt, size_t keySize,
                                               const shadowaead::AeadMaker& make) {
  auto key = DeriveKey(psk, salt);
  if (!key) return Fail(key.error());
  return make(std::span(key->data(), keySize));
}

}  // namespace

Result<std::unique_ptr<shadowaead::Aead>> SnellCipher::Decrypter(
    std::span<const uint8_t> salt) const {
  return Make(psk_, salt, keySize_, makeAEAD_);
}

Result<std::unique_ptr<shadowaead::Aead>> SnellCipher::Encrypter(
    std::span<const uint8_t> salt) const {
  return Make(psk_, salt, keySize_, makeAEAD_);
}

std::shared_ptr<const SnellCipher> NewAES128GCM(std::span<const uint8_t> psk) {
  return std::make_shared<const SnellCipher>(std::vector<uint8_t>(psk.begin(), psk.end()), 16,
                                             shadowaead::NewAesGcm);
}

std::shared_ptr<const SnellCipher> NewChacha20Poly1305(std::span<const uint8_t> psk) {
  return std::make_shared<const SnellCipher>(std::vector<uint8_t>(psk.begin(), psk.end()), 32,
                                             shadowaead::NewChacha20Poly1305);
}

std::unique_ptr<Snell> StreamConn(std::unique_ptr<net::Conn> conn, std::span<const uint8_t> psk,
                                  int version) {
  std::shared_ptr<const shadowaead::Cipher> cipher =
      version == 1 ? NewChacha20Poly1305(psk) : NewAES128GCM(psk);
  return std::make_unique<Snell>(std::make_unique<shadowaead::Conn>(std::move(conn), cipher));
}

net::Awaitable<Result<size_t>> Snell::Read(std::span<uint8_t> buffer) {
  if (reply_) co_return co_await inner_->Read(buffer);
  reply_ = true;
  uint8_t b[1];
  if (auto st = co_await net::ReadFull(*inner_, b); !st) co_return Fail(st.error());
  switch (b[0]) {
    case CommandTunnel:
      co_return co_await inner_->Read(buffer);
    case CommandError: {
      uint8_t head[2];
      if (auto st = co_await net::ReadFull(*inner_, head); !st) co_return Fail(st.error());
      std::string message(head[1], '\0');
      if (!message.empty()) {
        auto st = co_await net::ReadFull(
            *inner_, std::span(reinterpret_cast<uint8_t*>(message.data()), message.size()));
        if (!st) co_return Fail(st.error());
      }
      co_return Fail(Errorf("server reported code: {}, message: {}", head[0], message));
    }
    default:
      co_return Fail("command not support");
  }
}

Task<Status> WriteHeader(net::Conn& conn, std::string_view host, uint16_t port, int version) {
  if (host.size() > 255) co_return Fail("host too long");
  std::vector<uint8_t> header;
  header.reserve(6 + host.size());
  header.push_back(Version);
  header.push_back(version == 2 ? CommandConnectV2 : CommandConnect);
  header.push_back(0);
  header.push_back(static_cast<uint8_t>(host.size()));
  header.insert(header.end(), host.begin(), host.end());
  header.push_back(static_cast<uint8_t>(port >> 8));
  header.push_back(static_cast<uint8_t>(port));
  auto n = co_await conn.Write(header);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Task<Status> WriteUDPHeader(net::Conn& conn, int version) {
  if (version < 3) co_return Fail("unsupport UDP version");
  static constexpr uint8_t kHeader[] = {Version, CommandUDP, 0};
  auto n = co_await conn.Write(kHeader);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

void Snell::ResumeAfterZeroChunk() {
  if (auto* aead = dynamic_cast<shadowaead::Conn*>(inner_.get())) aead->ResumeAfterZeroChunk();
}

Pool::Pool(Factory factory, std::function<pool::Clock::time_point()> now)
    : pool_(
          std::move(factory),
          {pool::WithAge<std::unique_ptr<Snell>>(15000), pool::WithSize<std::unique_ptr<Snell>>(10),
           pool::WithEvict<std::unique_ptr<Snell>>([](std::unique_ptr<Snell> s) {
             if (s) (void)s->Close();
           }),
           pool::WithClock<std::unique_ptr<Snell>>(now ? now : &pool::Clock::now)}) {}

std::shared_ptr<Pool> Pool::New(Factory factory, std::function<pool::Clock::time_point()> now) {
  return std::shared_ptr<Pool>(new Pool(std::move(factory), std::move(now)));
}

Task<Result<std::unique_ptr<PoolConn>>> Pool::GetContext(context::ContextPtr ctx) {
  auto snell = co_await pool_.GetContext(std::move(ctx));
  if (!snell) co_return Fail(snell.error());
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_unique<PoolConn>(std::move(*snell), shared_from_this(), executor);
}

Task<void> Pool::Put(std::unique_ptr<Snell> snell) {
  (void)snell->SetReadDeadline(net::kNoDeadline);
  snell->ResumeAfterZeroChunk();
  if (auto st = co_await HalfClose(*snell); !st) {
    (void)snell->Close();
    co_return;
  }
  pool_.Put(std::move(snell));
}

PoolConn::PoolConn(std::unique_ptr<Snell> snell, std::shared_ptr<Pool> pool,
                   asio::any_io_executor executor)
    : ConnWrapper(std::move(snell)), pool_(std::move(pool)), executor_(std::move(executor)) {
  local_ = inner_->LocalAddr();
  remote_ = inner_->RemoteAddr();
}

net::Awaitable<Result<size_t>> PoolConn::Write(std::span<const uint8_t> bytes) {
  if (!inner_) co_return Fail(ErrNetClosing());
  co_return co_await inner_->Write(bytes);
}

Status PoolConn::SetDeadline(net::Deadline t) {
  return inner_ ? inner_->SetDeadline(t) : Fail(ErrNetClosing());
}
Status PoolConn::SetReadDeadline(net::Deadline t) {
  return inner_ ? inner_->SetReadDeadline(t) : Fail(ErrNetClosing());
}
Status PoolConn::SetWriteDeadline(net::Deadline t) {
  return inner_ ? inner_->SetWriteDeadline(t) : Fail(ErrNetClosing());
}

PoolConn::~PoolConn() {
  (void)Close();
}

net::Awaitable<Result<size_t>> PoolConn::Read(std::span<uint8_t> buffer) {
  if (!inner_) co_return Fail(ErrNetClosing());
  const bool replied = snell().ReplyRead();
  auto n = co_await snell().Read(buffer);
  if (!n && Is(n.error(), shadowaead::ErrZeroChunk()) && !replied) {
    snell().ResumeAfterZeroChunk();
    snell().ResetReply();
    n = co_await snell().Read(buffer);
  }
  if (!n && Is(n.error(), shadowaead::ErrZeroChunk())) ended_ = true;
  co_return n;
}

Status PoolConn::Close() {
  if (!inner_) return Status{};
  // Any other connection may still carry the rest of its response: it is not reused. It stays
  // ours until we go, since a read of the relay may still be parked on it.
  if (!ended_) return inner_->Close();
  std::unique_ptr<Snell> snell(static_cast<Snell*>(TakeInner().release()));
  Spawn(executor_, [pool = pool_, s = std::move(snell)]() mutable -> Task<void> {
    co_await pool->Put(std::move(s));
  });
  return Status{};
}

Task<Status> HalfClose(net::Conn& conn) {
  auto n = co_await conn.Write({});
  if (!n) co_return Fail(n.error());
  if (auto* s = dynamic_cast<Snell*>(&conn)) s->ResetReply();
  co_return Status{};
}

namespace {

Task<Result<size_t>> writePacket(net::Conn& w, const socks5::Addr& target,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet;
  packet.reserve(1 + 3 + 16 + 2 + payload.size());
  packet.push_back(CommandUDPForward);
  auto bytes = target.Bytes();
  switch (target.Type()) {
    case 3:  // length, name, port as they stand
      packet.insert(packet.end(), bytes.begin() + 1, bytes.end());
      break;
    case 1:
      packet.insert(packet.end(), {0, 4});
      packet.insert(packet.end(), bytes.begin() + 1, bytes.end());
      break;
    case 4:
      packet.insert(packet.end(), {0, 6});
      packet.insert(packet.end(), bytes.begin() + 1, bytes.end());
      break;
    default:
      co_return Fail("snell: address has no form");
  }
  packet.insert(packet.end(), payload.begin(), payload.end());
  auto n = co_await w.Write(packet);
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

}  // namespace

Task<Result<size_t>> WritePacket(net::Conn& w, const socks5::Addr& target,
                                 std::span<const uint8_t> payload) {
  size_t sent = 0;
  do {
    const size_t piece = std::min(payload.size(), MaxUDPPayload);
    auto n = co_await writePacket(w, target, payload.first(piece));
    if (!n) co_return Fail(n.error());
    sent += *n;
    payload = payload.subspan(piece);
  } while (!payload.empty());
  co_return sent;
}

Task<Result<net::ReadFromResult>> ReadPacket(net::Conn& r, std::span<uint8_t> payload) {
  pool::ScopedSlice buffer(16384);
  auto n = co_await r.Read(buffer.Span());
  if (!n) co_return Fail(n.error());
  if (*n == 0) co_return Fail("insufficient UDP length");
  const uint8_t* data = buffer.data();
  size_t header = 0;
  uint8_t type = 0;
  if (data[0] == 4) {
    header = 7;
    type = 1;
  } else if (data[0] == 6) {
    header = 19;
    type = 4;
  } else {
    co_return Fail("ip version invalid");
  }
  if (*n < header) co_return Fail("insufficient UDP length");
  std::vector<uint8_t> addr(data, data + header);
  addr[0] = type;
  socks5::Addr socks(addr);
  if (socks.empty()) co_return Fail("remote address invalid");
  net::Addr from = socks.UDPAddr();
  if (!from.IsValid()) co_return Fail("parse addr error");
  const size_t count = std::min(*n - header, payload.size());
  if (count > 0) std::memcpy(payload.data(), data + header, count);
  co_return net::ReadFromResult{count, from};
}

net::Awaitable<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> buffer) {
  auto guard = co_await rMux_.Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await ReadPacket(*stream_, buffer);
}

net::Awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload,
                                                   const net::Addr& to) {
  auto target = socks5::ParseAddrToSocksAddr(to);
  if (target.empty()) co_return Fail("snell: address has no form");
  auto guard = co_await wMux_.Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await WritePacket(*stream_, target, payload);
}

}  // namespace tessik::snell
