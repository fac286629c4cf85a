#include "transport/shadowsocks/shadowaead/stream.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead {

namespace {

constexpr size_t kLengthSize = 2 + kTagSize;
constexpr size_t kChunkOverhead = kLengthSize + kTagSize;
// Read-ahead: room for three whole chunks and part of a fourth, so one read of the connection
// beneath brings several chunks, and the part of a chunk that has to move to the front when
// the room runs out is rare and small against what was opened in place.
constexpr size_t kReadAhead = 65536;
// Chunks of one write sealed into one buffer and handed on in one write: three whole ones.
constexpr size_t kWriteBatch = 65536;

size_t ChunkedSize(size_t n) {
  return n + (n + kMaxPayload - 1) / kMaxPayload * kChunkOverhead;
}

}  // namespace

// ------------------------------------------------------------------------- Writer

Writer::Writer(net::Conn& out, std::unique_ptr<Aead> aead, std::span<const uint8_t> salt)
    : out_(&out), socket_(dynamic_cast<net::TcpConn*>(&out)), aead_(std::move(aead)) {
  std::copy(salt.begin(), salt.end(), salt_.begin());
  saltLen_ = salt.size();
}

net::Awaitable<Status> Writer::Send(std::span<const uint8_t> bytes) {
  if (socket_ != nullptr) bytes = bytes.subspan(socket_->WriteNow(bytes));
  if (bytes.empty()) co_return Status{};
  if (auto w = co_await out_->Write(bytes); !w) co_return Fail(w.error());
  co_return Status{};
}

Result<size_t> Writer::SealChunk(uint8_t* out, std::span<const uint8_t> payload) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  out[0] = static_cast<uint8_t>(payload.size() >> 8);
  out[1] = static_cast<uint8_t>(payload.size());
  if (auto s = aead_->Seal(out, nonce, {out, 2}); !s) return Fail(s.error());
  shadowsocks::IncrementNonce(nonce);
  if (payload.empty()) return kLengthSize;
  if (auto s = aead_->Seal(out + kLengthSize, nonce, payload); !s) return Fail(s.error());
  shadowsocks::IncrementNonce(nonce);
  return payload.size() + kChunkOverhead;
}

net::Awaitable<Result<size_t>> Writer::Write(std::span<const uint8_t> bytes) {
  // The salt leads the first write.
  const size_t salt = std::exchange(saltLen_, 0);
  if (bytes.empty()) {
    std::array<uint8_t, kMaxSalt + kLengthSize> zero{};
    std::copy_n(salt_.begin(), salt, zero.begin());
    if (auto n = SealChunk(zero.data() + salt, {}); !n) co_return Fail(n.error());
    if (auto w = co_await Send(std::span(zero).first(salt + kLengthSize)); !w) {
      co_return Fail(w.error());
    }
    co_return 0;
  }
  const size_t cap = std::min(ChunkedSize(bytes.size()) + salt, kWriteBatch);
  pool::ScopedSlice sealed(cap);
  std::copy_n(salt_.begin(), salt, sealed.data());
  size_t done = 0;
  size_t used = salt;
  while (done < bytes.size()) {
    while (done < bytes.size()) {
      size_t len = std::min(kMaxPayload, bytes.size() - done);
      if (used + len + kChunkOverhead > cap) break;
      auto n = SealChunk(sealed.data() + used, bytes.subspan(done, len));
      if (!n) co_return Fail(n.error());
      used += *n;
      done += len;
    }
    if (auto w = co_await Send({sealed.data(), used}); !w) co_return Fail(w.error());
    used = 0;
  }
  // A client's first write is its request; many connections then only wait for the answer,
  // and their sealing context is rebuilt only if they write again.
  if (std::exchange(first_, false)) aead_->Park();
  co_return bytes.size();
}

net::Awaitable<Result<int64_t>> Writer::ReadFrom(net::Conn& source) {
  if (saltLen_ > 0) {
    if (auto w = co_await Send(std::span(salt_).first(std::exchange(saltLen_, 0))); !w) {
      co_return Fail(w.error());
    }
  }
  pool::ScopedSlice chunk(kBufferSize);
  int64_t total = 0;
  for (;;) {
    auto n = co_await source.Read({chunk.data() + kLengthSize, kMaxPayload});
    if (!n) {
      if (Is(n.error(), ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    // A zero chunk would end the peer's stream with an error: an empty read sends nothing.
    if (*n == 0) continue;
    total += static_cast<int64_t>(*n);
    auto sealed = SealChunk(chunk.data(), {chunk.data() + kLengthSize, *n});
    if (!sealed) co_return Fail(sealed.error());
    if (auto w = co_await Send({chunk.data(), *sealed}); !w) co_return Fail(w.error());
  }
}

// ------------------------------------------------------------------------- Reader

Reader::Reader(net::Conn& in, const Cipher& method)
    : in_(&in),
      socket_(dynamic_cast<net::SocketReadiness*>(&in)),
      buffered_(socket_ == nullptr ? dynamic_cast<net::BufferedConn*>(&in) : nullptr),
      method_(&method) {}

net::SocketReadiness* Reader::Readiness() const {
  if (socket_ != nullptr) return socket_;
  // A server's connection comes with the client's first bytes in front of its socket: once
  // they are taken, the socket tells when more are there.
  if (buffered_ != nullptr && buffered_->Buffered() == 0) {
    return dynamic_cast<net::SocketReadiness*>(&buffered_->Inner());
  }
  return nullptr;
}

Reader::~Reader() {
  if (rx_.data != nullptr) (void)pool::Put(rx_);
}

void Reader::ResumeAfterZeroChunk() {
  if (failed_ && Is(*failed_, ErrZeroChunk())) failed_.reset();
}

std::unexpected<Error> Reader::Stick(Error err) {
  failed_ = err;
  return Fail(std::move(err));
}

void Reader::ReleaseIfDrained() {
  if (rx_.data == nullptr || Buffered() != 0 || pendingStart_ != pendingEnd_) return;
  (void)pool::Put(rx_);
  rx_ = {};
  rxStart_ = rxEnd_ = 0;
  pendingStart_ = pendingEnd_ = 0;
}

namespace {

net::Awaitable<Status> ReadableAlready() {
  co_return Status{};
}

}  // namespace

std::optional<net::Awaitable<Status>> Reader::IdleWait(net::SocketReadiness& socket) {
  pollfd probe{socket.NativeHandle(), POLLIN, 0};
  if (::poll(&probe, 1, 0) != 0) return std::nullopt;  // bytes, an end or an error
  // Thousands of idle connections would each hold the opening context; it is built again from
  // the key when bytes come.
  if (aead_ != nullptr) aead_->Park();
  return socket.WaitReadable();
}

// Not a coroutine: an idle connection waits in the socket's own frame, without one of these.
net::Awaitable<Status> Reader::WaitIdle(net::SocketReadiness& socket) {
  if (auto wait = IdleWait(socket)) return std::move(*wait);
  return ReadableAlready();
}

std::optional<net::Awaitable<Status>> Reader::WaitIdle() {
  auto* socket = Readiness();
  if (rx_.data != nullptr || socket == nullptr || failed_ || readable_) return std::nullopt;
  auto wait = IdleWait(*socket);
  // The caller reads only once the wait succeeded: then the socket was readable, and the fill
  // that follows need not ask again. Without a wait it asks itself.
  readable_ = wait.has_value();
  return wait;
}

net::Awaitable<Status> Reader::Fill(size_t need) {
  while (Buffered() < need) {
    if (rx_.data == nullptr) {
      // An idle connection holds no buffer: take one only once bytes are there.
      if (auto* socket = Readiness(); socket != nullptr && !readable_) {
        if (auto s = co_await WaitIdle(*socket); !s) co_return Fail(s.error());
      }
      readable_ = false;
      rx_ = pool::Get(kReadAhead);
      rxStart_ = rxEnd_ = 0;
    }
    if (rx_.cap - rxStart_ < need) {
      std::memmove(rx_.data, rx_.data + rxStart_, Buffered());
      rxEnd_ -= rxStart_;
      rxStart_ = 0;
    }
    auto n = co_await in_->Read({rx_.data + rxEnd_, rx_.cap - rxEnd_});
    if (!n) {
      bool cut = Buffered() > 0;
      ReleaseIfDrained();
      if (cut && Is(n.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    rxEnd_ += *n;
  }
  co_return Status{};
}

Result<bool> Reader::ChunkComplete() {
  if (chunkLen_ < 0) {
    if (Buffered() < kLengthSize) return false;
    auto nonce = std::span(nonce_).first(aead_->NonceSize());
    uint8_t* p = rx_.data + rxStart_;
    auto opened = aead_->Open(p, nonce, {p, kLengthSize});
    shadowsocks::IncrementNonce(nonce);
    if (!opened) return Stick(opened.error());
    rxStart_ += kLengthSize;
    // The top two bits of a length are not part of it.
    int len = ((p[0] << 8) | p[1]) & static_cast<int>(kMaxPayload);
    if (len == 0) return Stick(ErrZeroChunk());
    chunkLen_ = len;
  }
  return Buffered() >= static_cast<size_t>(chunkLen_) + kTagSize;
}

Status Reader::OpenPayload(uint8_t* out) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  size_t sealed = static_cast<size_t>(chunkLen_) + kTagSize;
  auto opened = aead_->Open(out, nonce, {rx_.data + rxStart_, sealed});
  shadowsocks::IncrementNonce(nonce);
  rxStart_ += sealed;
  chunkLen_ = -1;
  if (!opened) return Stick(opened.error());
  return {};
}

size_t Reader::TakePending(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), pendingEnd_ - pendingStart_);
  std::memcpy(out.data(), rx_.data + pendingStart_, n);
  pendingStart_ += n;
  return n;
}

net::Awaitable<Status> Reader::Await() {
  if (failed_) co_return Fail(*failed_);
  if (pendingStart_ != pendingEnd_) co_return Status{};
  if (aead_ == nullptr) {
    const size_t saltSize = method_->SaltSize();
    if (auto s = co_await Fill(saltSize); !s) co_return Fail(s.error());
    // The salt stays buffered when no instance can be made, so a later read tries again.
    auto aead = method_->Decrypter({rx_.data + rxStart_, saltSize});
    if (!aead) co_return Fail(aead.error());
    aead_ = std::move(*aead);
    rxStart_ += saltSize;
  }
  for (;;) {
    auto complete = ChunkComplete();
    if (!complete) co_return Fail(complete.error());
    if (*complete) co_return Status{};
    size_t need = chunkLen_ < 0 ? kLengthSize : static_cast<size_t>(chunkLen_) + kTagSize;
    if (auto s = co_await Fill(need); !s) co_return Fail(s.error());
  }
}

void Reader::DeliverMore(buf::IOBuffer& buffer) {
  while (!failed_) {
    auto complete = ChunkComplete();
    if (!complete || !*complete) return;
    if (buffer.FreeLen() < static_cast<size_t>(chunkLen_)) return;
    size_t len = static_cast<size_t>(chunkLen_);
    // A failure here is reported by the next read; these bytes come first.
    if (!OpenPayload(buffer.FreeBytes().data())) return;
    buffer.Extend(len);
  }
}

net::Awaitable<Result<size_t>> Reader::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return 0;
  if (auto s = co_await Await(); !s) co_return Fail(s.error());
  if (pendingStart_ == pendingEnd_) {
    size_t len = static_cast<size_t>(chunkLen_);
    if (out.size() >= len) {
      if (auto s = OpenPayload(out.data()); !s) co_return Fail(s.error());
      ReleaseIfDrained();
      co_return len;
    }
    size_t at = rxStart_;
    if (auto s = OpenPayload(rx_.data + at); !s) co_return Fail(s.error());
    pendingStart_ = at;
    pendingEnd_ = at + len;
  }
  size_t n = TakePending(out);
  ReleaseIfDrained();
  co_return n;
}

net::Awaitable<Status> Reader::ReadBuffer(buf::IOBuffer& buffer) {
  if (buffer.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  if (auto s = co_await Await(); !s) co_return Fail(s.error());
  if (pendingStart_ == pendingEnd_ && buffer.FreeLen() >= static_cast<size_t>(chunkLen_)) {
    size_t len = static_cast<size_t>(chunkLen_);
    if (auto s = OpenPayload(buffer.FreeBytes().data()); !s) co_return Fail(s.error());
    buffer.Extend(len);
    DeliverMore(buffer);
    ReleaseIfDrained();
    co_return Status{};
  }
  auto n = co_await Read(buffer.FreeBytes());
  if (!n) co_return Fail(n.error());
  buffer.Extend(*n);
  co_return Status{};
}

net::Awaitable<Result<buf::IOBuffer>> Reader::ReadNewBuffer(const net::ReadWaitOptions& room) {
  // An idle connection waits here, in a small frame, rather than deep inside the chunk reader:
  // idle connections are many, and each holds its waiting frames.
  if (auto* socket = Readiness();
      rx_.data == nullptr && socket != nullptr && !failed_ && !readable_) {
    if (auto s = co_await WaitIdle(*socket); !s) co_return Fail(s.error());
    readable_ = true;
  }
  co_return co_await ReadNewBufferReady(room);
}

net::Awaitable<Result<buf::IOBuffer>> Reader::ReadNewBufferReady(const net::ReadWaitOptions& room) {
  // The buffer is taken once a chunk is in, so a reader waiting on an idle peer holds none.
  if (auto s = co_await Await(); !s) co_return Fail(s.error());
  buf::IOBuffer buffer = room.NewBuffer(net::kStreamChunkSize);
  if (auto s = co_await ReadBuffer(buffer); !s) co_return Fail(s.error());
  room.PostReturn(buffer);
  co_return buffer;
}

// ------------------------------------------------------------------------- Conn

Conn::Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Cipher> method)
    : CipherConn(std::move(inner)), method_(std::move(method)), reader_(*inner_, *method_) {}

Conn::~Conn() = default;

net::Awaitable<Status> Conn::StartWriter() {
  std::array<uint8_t, Writer::kMaxSalt> saltBytes{};
  auto salt = std::span(saltBytes).first(method_->SaltSize());
  if (auto s = shadowsocks::RandomBytes(salt); !s) co_return Fail(s.error());
  auto aead = method_->Encrypter(salt);
  if (!aead) co_return Fail(aead.error());
  writer_.emplace(*inner_, std::move(*aead), salt);
  co_return Status{};
}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> out) {
  return reader_.Read(out);
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> bytes) {
  if (!writer_) {
    if (auto s = co_await StartWriter(); !s) co_return Fail(s.error());
  }
  co_return co_await writer_->Write(bytes);
}

net::Awaitable<Status> Conn::ReadBuffer(buf::IOBuffer& buffer) {
  return reader_.ReadBuffer(buffer);
}

net::Awaitable<Status> Conn::WriteBuffer(buf::IOBuffer buffer) {
  if (buffer.IsEmpty()) co_return Status{};
  auto n = co_await Write(buffer.Bytes());
  buffer.Release();
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

net::Awaitable<Result<int64_t>> Conn::ReadFrom(net::Conn& source) {
  if (!writer_) {
    if (auto s = co_await StartWriter(); !s) co_return Fail(s.error());
  }
  co_return co_await writer_->ReadFrom(source);
}

net::Awaitable<Result<buf::IOBuffer>> Conn::WaitReadBuffer() {
  return reader_.ReadNewBuffer(room_);
}

}  // namespace tessik::shadowaead
