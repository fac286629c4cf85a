#include "component/tls/engine/conn.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <utility>

#include "common/sync/mutex.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake_internal.h"
#include "component/tls/engine/presets.h"
#include "component/tls/engine/server_handshake.h"

namespace tessik::tls::engine {
namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr size_t kHeader = 5;
constexpr size_t kMaxPlaintext = 16384;
// TLS 1.2 allows 2048 bytes of expansion, TLS 1.3 256; the larger bound serves both.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
constexpr size_t kReadChunk = 32 * 1024;
// Plaintext sealed per write of the connection beneath.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;
// What sealing adds to a record's plaintext at most: the header, TLS 1.2's explicit nonce (TLS
// 1.3's content type is less) and the tag.
constexpr size_t kMaxRecordOverhead = kHeader + 8 + kAeadTagSize;

const char* AlertText(uint8_t code) {
  switch (code) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 22:
      return "record overflow";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    case 121:
      return "encrypted client hello required";
    default:
      return "alert";
  }
}

// One direction of record protection.
struct Protection {
  std::optional<Aead> aead;
  std::array<uint8_t, 12> iv{};
  size_t ivLen = 0;
  uint64_t seq = 0;
  bool tls12 = false;
  bool explicitNonce = false;  // TLS 1.2 AES-GCM

  bool Active() const { return aead.has_value(); }

  void Nonce(uint8_t out[12]) const {
    if (explicitNonce) {
      std::memcpy(out, iv.data(), 4);
      for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
      return;
    }
    std::memcpy(out, iv.data(), 12);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
  }
};

Status SetProtection13(Protection& p, uint16_t suiteId, std::span<const uint8_t> secret,
                       bool seal) {
  auto suite = LookupSuite(suiteId);
  if (!suite || !suite->tls13) return Fail("tls: unknown cipher suite");
  AeadKind aead = static_cast<AeadKind>(suite->aead);
  HashKind hash = static_cast<HashKind>(suite->hash);
  auto derived = HkdfExpandLabels(hash, secret, {{"key", AeadKeySize(aead)}, {"iv", 12}});
  const Bytes& key = derived[0];
  const Bytes& iv = derived[1];
  auto a = Aead::New(aead, key, seal);
  if (!a) return Fail(a.error());
  p.aead = std::move(*a);
  std::copy(iv.begin(), iv.end(), p.iv.begin());
  p.ivLen = 12;
  p.seq = 0;
  p.tls12 = false;
  p.explicitNonce = false;
  return {};
}

Status SetProtection12(Protection& p, uint16_t suiteId, std::span<const uint8_t> key,
                       std::span<const uint8_t> iv, bool seal) {
  auto suite = LookupSuite(suiteId);
  if (!suite || suite->tls13) return Fail("tls: unknown cipher suite");
  AeadKind aead = static_cast<AeadKind>(suite->aead);
  auto a = Aead::New(aead, key, seal);
  if (!a) return Fail(a.error());
  p.aead = std::move(*a);
  p.iv = {};
  std::copy(iv.begin(), iv.end(), p.iv.begin());
  p.ivLen = iv.size();
  p.seq = 0;
  p.tls12 = true;
  p.explicitNonce = aead != AeadKind::ChaCha20Poly1305;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- shared state

namespace {
// Leaves bytes a vector grows by uninitialised: the incoming buffer grows by a read's room on
// every read, and clearing 32 KiB the read then overwrites cost a pass over it each time.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace

struct RecordConn::Shared final : HandshakeSink {
  std::unique_ptr<net::Conn> inner;
  ClientConfig config;
  HelloContext context;
  ClientHelloState hello;
  std::unique_ptr<Handshaker> hs;
  ClientHandshake* client = nullptr;  // the same object as hs, by role
  ServerHandshake* server = nullptr;
  bool closed = false;

  // Handshake, run once by whichever call needs it first.
  sync::Mutex handshakeMu;
  bool handshakeStarted = false;
  bool handshakeDone = false;
  std::optional<Error> handshakeErr;

  // Record layer.
  Protection readProtection;
  Protection writeProtection;
  std::optional<Protection> pendingRead12;  // TLS 1.2 keys, active after ChangeCipherSpec
  Level readLevel = Level::Initial;
  bool firstRecord = true;
  size_t maxWritePlaintext = kMaxPlaintext;
  std::vector<uint8_t> out;  // sealed records not yet written

  // Incoming bytes: [inStart, in.size()) unread; decrypted application data is a window of
  // this buffer at [plainStart, plainEnd).
  std::vector<uint8_t, UninitAllocator<uint8_t>> in;
  size_t inStart = 0;
  size_t plainStart = 0;
  size_t plainEnd = 0;
  bool peerEof = false;
  std::optional<Error> readErr;

  sync::Mutex writeMu;  // ciphertext leaves in the order it was sealed
  std::optional<Error> writeErr;
  bool writeClosed = false;

  std::optional<asio::any_io_executor> executor;

  // --- HandshakeSink
  Status WriteMessage(Level, std::span<const uint8_t> message) override {
    for (size_t off = 0; off < message.size();) {
      size_t n = std::min(maxWritePlaintext, message.size() - off);
      if (auto s = SealRecord(kHandshake, message.subspan(off, n)); !s) return s;
      off += n;
    }
    return {};
  }
  Status SetReadSecret(Level level, uint16_t suite, std::span<const uint8_t> secret) override {
    if (auto s = SetProtection13(readProtection, suite, secret, false); !s) return s;
    readLevel = level;
    return {};
  }
  Status SetWriteSecret(Level, uint16_t suite, std::span<const uint8_t> secret) override {
    return SetProtection13(writeProtection, suite, secret, true);
  }
  Status WriteChangeCipherSpec() override {
    const uint8_t one[1] = {1};
    return SealRecord(kChangeCipherSpec, one);
  }
  Status SetKeys12(bool write, uint16_t suite, std::span<const uint8_t> key,
                   std::span<const uint8_t> iv) override {
    if (write) return SetProtection12(writeProtection, suite, key, iv, true);
    Protection p;
    if (auto s = SetProtection12(p, suite, key, iv, false); !s) return s;
    pendingRead12 = std::move(p);
    return {};
  }

  // Seals one record (at most maxWritePlaintext bytes) onto `out`.
  Status SealRecord(uint8_t type, std::span<const uint8_t> plain) {
    return SealRecord(type, std::span<const std::span<const uint8_t>>(&plain, 1));
  }
  // The same for a record whose plaintext is `pieces` one after another.
  Status SealRecord(uint8_t type, std::span<const std::span<const uint8_t>> pieces) {
    size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    // The plaintext is copied in and sealed where it lies: pieces cost no copy of their own.
    auto appendPlain = [&] {
      for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    };
    uint16_t version = firstRecord ? VersionTLS10 : VersionTLS12;
    firstRecord = false;
    Protection& p = writeProtection;
    if (!p.Active() || type == kChangeCipherSpec) {
      AppendHeader(type, version, size);
      appendPlain();
      return {};
    }
    uint8_t nonce[12];
    p.Nonce(nonce);
    if (!p.tls12) {
      size_t len = size + 1 + kAeadTagSize;
      size_t at = out.size();
      AppendHeader(kApplicationData, VersionTLS12, len);
      appendPlain();
      out.push_back(type);
      out.resize(out.size() + kAeadTagSize);
      uint8_t* body = out.data() + at + kHeader;
      auto sealed = p.aead->Seal(
          std::span<const uint8_t>(nonce, 12), std::span<const uint8_t>(out.data() + at, kHeader),
          std::span<uint8_t>(body, size + 1), std::span<uint8_t>(body + size + 1, kAeadTagSize));
      if (!sealed) return sealed;
    } else {
      size_t explicitLen = p.explicitNonce ? 8 : 0;
      size_t at = out.size();
      AppendHeader(type, VersionTLS12, explicitLen + size + kAeadTagSize);
      if (p.explicitNonce) out.insert(out.end(), nonce + 4, nonce + 12);
      appendPlain();
      out.resize(out.size() + kAeadTagSize);
      uint8_t aad[13];
      for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(p.seq >> (56 - 8 * i));
      aad[8] = type;
      aad[9] = 3;
      aad[10] = 3;
      aad[11] = static_cast<uint8_t>(size >> 8);
      aad[12] = static_cast<uint8_t>(size);
      uint8_t* body = out.data() + at + kHeader + explicitLen;
      auto sealed =
          p.aead->Seal(std::span<const uint8_t>(nonce, 12), aad, std::span<uint8_t>(body, size),
                       std::span<uint8_t>(body + size, kAeadTagSize));
      if (!sealed) return sealed;
    }
    ++p.seq;
    return {};
  }

  void AppendHeader(uint8_t type, uint16_t version, size_t len) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }

  void QueueAlert(uint8_t code) {
    const uint8_t body[2] = {static_cast<uint8_t>(code == alert::CloseNotify ? 1 : 2), code};
    (void)SealRecord(kAlert, body);
  }

  ConnectionState StateOf(const Negotiated& n) const;
};

namespace {

using StatePtr = std::shared_ptr<RecordConn::Shared>;

// Writes every sealed record so far.
Task<Status> Flush(StatePtr st) {
  auto guard = co_await st->writeMu.Lock();
  if (!guard) co_return Fail(guard.error());
  while (!st->out.empty()) {
    if (st->writeErr) co_return Fail(*st->writeErr);
    if (st->closed) co_return Fail(ErrNetClosing());
    std::vector<uint8_t> batch;
    batch.swap(st->out);
    auto written = co_await st->inner->Write(batch);
    if (!written) {
      st->writeErr = written.error();
      co_return Fail(written.error());
    }
  }
  co_return Status{};
}

// Reads more ciphertext from the connection beneath.
Task<Status> Fill(StatePtr st) {
  if (st->plainStart == st->plainEnd && st->inStart > 0 && st->inStart >= st->in.size() / 2) {
    st->in.erase(st->in.begin(), st->in.begin() + static_cast<std::ptrdiff_t>(st->inStart));
    st->inStart = 0;
    st->plainStart = st->plainEnd = 0;
  }
  size_t used = st->in.size();
  st->in.resize(used + kReadChunk);
  auto n = co_await st->inner->Read(std::span<uint8_t>(st->in.data() + used, kReadChunk));
  st->in.resize(used + (n ? *n : 0));
  if (!n) {
    if (Is(n.error(), ErrEOF())) {
      st->peerEof = true;
      co_return Status{};
    }
    co_return Fail(n.error());
  }
  co_return Status{};
}

Error EndOfStream(const RecordConn::Shared& st) {
  return st.inStart == st.in.size() ? ErrEOF() : Error::New("unexpected EOF");
}

struct Record {
  uint8_t type = 0;
  size_t start = 0;  // plaintext window in st.in
  size_t end = 0;
};

enum class RecordStatus { Ok, NeedMore };

// Takes one whole record from the buffer and removes its protection in place.
Result<RecordStatus> NextRecord(RecordConn::Shared& st, Record& rec, uint8_t& alertCode) {
  size_t avail = st.in.size() - st.inStart;
  if (avail < kHeader) return RecordStatus::NeedMore;
  const uint8_t* h = st.in.data() + st.inStart;
  uint8_t type = h[0];
  size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
  if (type < kChangeCipherSpec || type > kApplicationData || h[1] != 3) {
    alertCode = alert::UnexpectedMessage;
    return Fail("tls: first record does not look like a TLS handshake");
  }
  if (len > kMaxCiphertext) {
    alertCode = alert::RecordOverflow;
    return Fail("tls: oversized record received");
  }
  if (avail < kHeader + len) return RecordStatus::NeedMore;
  size_t headerAt = st.inStart;
  size_t bodyAt = headerAt + kHeader;
  st.inStart += kHeader + len;
  rec.type = type;
  rec.start = bodyAt;
  rec.end = bodyAt + len;

  Protection& p = st.readProtection;
  // TLS 1.3 lets a compatibility ChangeCipherSpec through in the clear.
  if (!p.Active() || (type == kChangeCipherSpec && !p.tls12)) {
    if (len > kMaxPlaintext) {
      alertCode = alert::RecordOverflow;
      return Fail("tls: oversized record received");
    }
    return RecordStatus::Ok;
  }
  uint8_t nonce[12];
  if (!p.tls12) {
    if (type != kApplicationData || len < kAeadTagSize + 1) {
      alertCode = alert::UnexpectedMessage;
      return Fail("tls: unexpected unprotected record");
    }
    p.Nonce(nonce);
    size_t n = len - kAeadTagSize;
    auto opened = p.aead->Open(std::span<const uint8_t>(nonce, 12),
                               std::span<const uint8_t>(st.in.data() + headerAt, kHeader),
                               std::span<uint8_t>(st.in.data() + bodyAt, n),
                               std::span<const uint8_t>(st.in.data() + bodyAt + n, kAeadTagSize));
    if (!opened) {
      alertCode = alert::BadRecordMac;
      return Fail(opened.error());
    }
    // The real type is the last non-zero byte (RFC 8446, section 5.4).
    size_t end = bodyAt + n;
    while (end > bodyAt && st.in[end - 1] == 0) --end;
    if (end == bodyAt) {
      alertCode = alert::UnexpectedMessage;
      return Fail("tls: record without a content type");
    }
    rec.type = st.in[end - 1];
    rec.end = end - 1;
    if (rec.end - rec.start > kMaxPlaintext) {
      alertCode = alert::RecordOverflow;
      return Fail("tls: oversized record received");
    }
  } else {
    size_t explicitLen = p.explicitNonce ? 8 : 0;
    if (len < explicitLen + kAeadTagSize) {
      alertCode = alert::BadRecordMac;
      return Fail("tls: bad record MAC");
    }
    size_t n = len - explicitLen - kAeadTagSize;
    if (p.explicitNonce) {
      std::memcpy(nonce, p.iv.data(), 4);
      std::memcpy(nonce + 4, st.in.data() + bodyAt, 8);
    } else {
      p.Nonce(nonce);
    }
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(p.seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<uint8_t>(n >> 8);
    aad[12] = static_cast<uint8_t>(n);
    size_t cipherAt = bodyAt + explicitLen;
    auto opened = p.aead->Open(std::span<const uint8_t>(nonce, 12), aad,
                               std::span<uint8_t>(st.in.data() + cipherAt, n),
                               std::span<const uint8_t>(st.in.data() + cipherAt + n, kAeadTagSize));
    if (!opened) {
      alertCode = alert::BadRecordMac;
      return Fail(opened.error());
    }
    rec.start = cipherAt;
    rec.end = cipherAt + n;
    if (n > kMaxPlaintext) {
      alertCode = alert::RecordOverflow;
      return Fail("tls: oversized record received");
    }
  }
  ++p.seq;
  return RecordStatus::Ok;
}

enum class Outcome { None, AppData, Eof };

// Handles one record; application data is left in the plaintext window.
Result<Outcome> HandleRecord(RecordConn::Shared& st, const Record& rec, uint8_t& alertCode) {
  std::span<const uint8_t> body(st.in.data() + rec.start, rec.end - rec.start);
  switch (rec.type) {
    case kChangeCipherSpec:
      if (body.size() != 1 || body[0] != 1) {
        alertCode = alert::UnexpectedMessage;
        return Fail("tls: invalid ChangeCipherSpec");
      }
      if (st.pendingRead12) {
        st.readProtection = std::move(*st.pendingRead12);
        st.pendingRead12.reset();
        st.readLevel = Level::Application;
        return Outcome::None;
      }
      if (st.readProtection.tls12 || st.handshakeDone) {
        alertCode = alert::UnexpectedMessage;
        return Fail("tls: unexpected ChangeCipherSpec");
      }
      return Outcome::None;  // TLS 1.3 compatibility record
    case kAlert: {
      if (body.size() != 2) {
        alertCode = alert::DecodeError;
        return Fail("tls: malformed alert");
      }
      if (body[1] == alert::CloseNotify) return Outcome::Eof;
      if (body[0] == 1 && st.readProtection.tls12) return Outcome::None;  // TLS 1.2 warning
      return Fail(Errorf("remote error: tls: {}", AlertText(body[1])));
    }
    case kHandshake: {
      if (body.empty()) {
        alertCode = alert::UnexpectedMessage;
        return Fail("tls: empty handshake record");
      }
      auto received = st.hs->Receive(st.readLevel, body);
      if (!received) {
        alertCode = st.hs->Alert().value_or(alert::InternalError);
        return Fail(received.error());
      }
      return Outcome::None;
    }
    case kApplicationData:
      if (!st.handshakeDone) {
        alertCode = alert::UnexpectedMessage;
        return Fail("tls: application data before the handshake finished");
      }
      st.plainStart = rec.start;
      st.plainEnd = rec.end;
      return Outcome::AppData;
    default:
      alertCode = alert::UnexpectedMessage;
      return Fail("tls: unexpected record type");
  }
}

Task<Status> SendAlertAndFail(StatePtr st, uint8_t code) {
  st->QueueAlert(code);
  (void)co_await Flush(st);
  co_return Status{};
}

Task<Status> RunHandshake(StatePtr st) {
  if (!st->executor) st->executor = co_await asio::this_coro::executor;
  if (st->handshakeDone) {
    if (st->handshakeErr) co_return Fail(*st->handshakeErr);
    co_return Status{};
  }
  auto guard = co_await st->handshakeMu.Lock();
  if (!guard) co_return Fail(guard.error());
  if (st->handshakeDone) {
    if (st->handshakeErr) co_return Fail(*st->handshakeErr);
    co_return Status{};
  }
  std::optional<Error> failure;
  uint8_t alertCode = 0;
  st->handshakeStarted = true;
  if (st->client != nullptr && !st->hello.built) {
    if (auto built = BuildHello(*st->config.settings, st->config.identity, st->context,
                                st->config.sessionCache, st->hello);
        !built) {
      failure = built.error();
    }
  }
  if (!failure && st->client != nullptr) {
    if (auto started = st->client->Start(st->hello, st->context); !started) {
      failure = started.error();
    }
  }
  while (!failure) {
    if (auto flushed = co_await Flush(st); !flushed) {
      failure = flushed.error();
      break;
    }
    if (st->hs->Complete()) break;
    if (st->closed) {
      failure = ErrNetClosing();
      break;
    }
    Record rec;
    auto next = NextRecord(*st, rec, alertCode);
    if (!next) {
      failure = next.error();
      break;
    }
    if (*next == RecordStatus::NeedMore) {
      if (st->peerEof) {
        failure = EndOfStream(*st);
        break;
      }
      if (auto filled = co_await Fill(st); !filled) {
        failure = filled.error();
        break;
      }
      continue;
    }
    auto handled = HandleRecord(*st, rec, alertCode);
    if (!handled) {
      failure = handled.error();
      break;
    }
    if (*handled == Outcome::Eof) {
      failure = ErrEOF();
      break;
    }
  }
  if (!failure && st->client != nullptr && st->hello.ech && !st->hs->Result().echAccepted) {
    failure = Error::New("tls: server rejected ECH");
    alertCode = 121;  // ech_required
  }
  if (failure && alertCode != 0) (void)co_await SendAlertAndFail(st, alertCode);
  if (!failure && st->hs->Result().peerRecordSizeLimit != 0) {
    size_t limit = st->hs->Result().peerRecordSizeLimit;
    // The TLS 1.3 limit counts the content-type byte.
    st->maxWritePlaintext = std::min(
        kMaxPlaintext, st->hs->Result().version == VersionTLS13 ? limit - 1 : size_t{limit});
  }
  st->handshakeDone = true;
  st->handshakeErr = failure;
  if (failure) co_return Fail(*failure);
  co_return Status{};
}

Task<Result<size_t>> ReadPlain(StatePtr st, std::span<uint8_t> buffer) {
  if (st->closed) co_return Fail(ErrNetClosing());
  if (auto hs = co_await RunHandshake(st); !hs) co_return Fail(hs.error());
  if (buffer.empty()) co_return size_t{0};
  for (;;) {
    if (st->plainStart < st->plainEnd) {
      size_t n = std::min(buffer.size(), st->plainEnd - st->plainStart);
      std::memcpy(buffer.data(), st->in.data() + st->plainStart, n);
      st->plainStart += n;
      co_return n;
    }
    if (st->readErr) co_return Fail(*st->readErr);
    if (st->closed) co_return Fail(ErrNetClosing());
    Record rec;
    uint8_t alertCode = 0;
    auto next = NextRecord(*st, rec, alertCode);
    if (next && *next == RecordStatus::NeedMore) {
      if (st->peerEof) {
        st->readErr = EndOfStream(*st);
        continue;
      }
      // A deadline or close ends this read only; what was taken in stays for the next one.
      if (auto filled = co_await Fill(st); !filled) co_return Fail(filled.error());
      continue;
    }
    Result<Outcome> handled = next ? HandleRecord(*st, rec, alertCode) : Fail(next.error());
    if (!handled) {
      st->readErr = handled.error();
      if (alertCode != 0) (void)co_await SendAlertAndFail(st, alertCode);
      continue;
    }
    // Post-handshake messages may have produced records of our own (a key update).
    if (!st->out.empty()) (void)co_await Flush(st);
    if (*handled == Outcome::Eof) st->readErr = ErrEOF();
  }
}

// At most this many parts share records; more go through Conn::WriteV.
constexpr size_t kGatherParts = 16;

// Seals `parts` as one stream of plaintext: records are filled across the parts' edges, so a
// small part (a frame header) shares a record with what follows it.
Task<Result<size_t>> WritePlain(StatePtr st, std::span<const std::span<const uint8_t>> parts) {
  if (st->closed) co_return Fail(ErrNetClosing());
  if (auto hs = co_await RunHandshake(st); !hs) co_return Fail(hs.error());
  if (st->writeClosed) co_return Fail("tls: protocol is shutdown");
  if (st->writeErr) co_return Fail(*st->writeErr);
  size_t total = 0;
  for (auto part : parts) total += part.size();
  size_t part = 0, at = 0;  // where the next record starts
  size_t done = 0;
  while (done < total) {
    size_t batchEnd = std::min(total, done + kWriteBatch);
    // Room for the batch's records at once: grown record by record, the buffer was moved two or
    // three times per batch, more bytes copied than sealed.
    const size_t records = (batchEnd - done + st->maxWritePlaintext - 1) / st->maxWritePlaintext;
    st->out.reserve(st->out.size() + batchEnd - done + records * kMaxRecordOverhead);
    while (done < batchEnd) {
      size_t n = std::min(st->maxWritePlaintext, batchEnd - done);
      std::array<std::span<const uint8_t>, kGatherParts> pieces;
      size_t count = 0;
      for (size_t need = n; need > 0;) {
        if (at == parts[part].size()) {
          ++part;
          at = 0;
          continue;
        }
        const size_t take = std::min(need, parts[part].size() - at);
        pieces[count++] = parts[part].subspan(at, take);
        at += take;
        need -= take;
      }
      auto sealed = st->SealRecord(kApplicationData, std::span(pieces.data(), count));
      if (!sealed) {
        st->writeErr = sealed.error();
        co_return Fail(sealed.error());
      }
      done += n;
    }
    if (auto flushed = co_await Flush(st); !flushed) co_return Fail(flushed.error());
  }
  co_return done;
}

bool QueueCloseNotify(RecordConn::Shared& st) {
  if (st.writeClosed) return false;
  st.writeClosed = true;
  if (!st.handshakeDone || st.handshakeErr || st.closed) return false;
  st.QueueAlert(alert::CloseNotify);
  return true;
}

}  // namespace

ConnectionState RecordConn::Shared::StateOf(const Negotiated& n) const {
  ConnectionState state;
  state.Version = n.version;
  state.HandshakeComplete = handshakeDone && !handshakeErr;
  state.DidResume = n.didResume;
  state.CipherSuite = n.cipherSuite;
  state.NegotiatedProtocol = n.alpn;
  state.ServerName = config.settings->ServerName;
  state.PeerCertificates = n.peerCertificates;
  state.VerifiedChains = n.verifiedChains;
  state.SignedCertificateTimestamps = n.signedCertificateTimestamps;
  state.OCSPResponse = n.ocspResponse;
  state.TLSUnique = n.tlsUnique;
  state.ECHAccepted = n.echAccepted;
  return state;
}

// ---------------------------------------------------------------- ClientConn

Result<std::unique_ptr<ClientConn>> ClientConn::New(std::unique_ptr<net::Conn> conn,
                                                    ClientConfig config) {
  if (!conn) return Fail("tls: no connection");
  if (!config.settings) return Fail("tls: no settings");
  const TlsSettings& s = *config.settings;
  if (s.ServerName.empty() && !s.InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be specified");
  }
  auto st = std::make_shared<Shared>();
  st->inner = std::move(conn);
  st->config = std::move(config);
  st->context = HelloContextFor(*st->config.settings);
  ClientOptions options;
  options.settings = st->config.settings;
  options.sessionCache = st->config.sessionCache;
  options.extraVerifySchemes = st->config.extraVerifySchemes;
  Shared* raw = st.get();
  options.stateOf = [raw](const Negotiated& n) { return raw->StateOf(n); };
  auto hs = std::make_unique<ClientHandshake>(std::move(options), *st);
  st->client = hs.get();
  st->hs = std::move(hs);
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(st)));
}

Result<std::unique_ptr<ServerConn>> ServerConn::New(std::unique_ptr<net::Conn> conn,
                                                    ServerOptions options) {
  if (!conn) return Fail("tls: no connection");
  if (!options.settings) return Fail("tls: no settings");
  auto st = std::make_shared<Shared>();
  st->inner = std::move(conn);
  st->config.settings = options.settings;
  st->firstRecord = false;
  auto hs = std::make_unique<ServerHandshake>(std::move(options), *st);
  st->server = hs.get();
  st->hs = std::move(hs);
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(st)));
}

const ParsedClientHello* ServerConn::ClientHello() const {
  return state_->server->ClientHello();
}

RecordConn::~RecordConn() {
  if (!state_->closed) (void)Close();
}

Status ClientConn::BuildHandshakeState() {
  auto& st = *state_;
  if (st.handshakeStarted) return Fail("tls: the handshake has already started");
  return BuildHello(*st.config.settings, st.config.identity, st.context, st.config.sessionCache,
                    st.hello);
}

void ClientConn::ResetHandshakeState() {
  if (!state_->handshakeStarted) state_->hello = ClientHelloState{};
}

ClientHelloState* ClientConn::HandshakeState() {
  return state_->hello.built ? &state_->hello : nullptr;
}

Task<Status> RecordConn::Handshake() {
  return RunHandshake(state_);
}

bool RecordConn::HandshakeComplete() const {
  return state_->handshakeDone && !state_->handshakeErr;
}

const Negotiated& RecordConn::Agreed() const {
  return state_->hs->Result();
}

ConnectionState RecordConn::State() const {
  ConnectionState state = state_->StateOf(state_->hs->Result());
  if (state.HandshakeComplete) {
    auto st = state_;
    state.ExportKeyingMaterial =
        [st](std::string_view label, std::optional<std::span<const uint8_t>> context,
             size_t length) { return st->hs->ExportKeyingMaterial(label, context, length); };
  }
  return state;
}

std::string RecordConn::NegotiatedProtocol() const {
  return state_->hs->Result().alpn;
}
const HelloIdentity& ClientConn::Identity() const {
  return state_->config.identity;
}
const TlsSettings& ClientConn::Settings() const {
  return *state_->config.settings;
}
uint16_t RecordConn::SecureVersion() const {
  return Agreed().version;
}

Result<std::vector<uint8_t>> RecordConn::TakeDecrypted() {
  auto& st = *state_;
  std::vector<uint8_t> out(st.in.begin() + static_cast<std::ptrdiff_t>(st.plainStart),
                           st.in.begin() + static_cast<std::ptrdiff_t>(st.plainEnd));
  st.plainStart = st.plainEnd;
  return out;
}

Result<std::vector<uint8_t>> RecordConn::TakeUndecrypted() {
  auto& st = *state_;
  std::vector<uint8_t> out(st.in.begin() + static_cast<std::ptrdiff_t>(st.inStart), st.in.end());
  st.in.clear();
  st.inStart = st.plainStart = st.plainEnd = 0;
  return out;
}

net::Conn* RecordConn::NetConn() const {
  return state_->inner.get();
}

net::Awaitable<Result<size_t>> RecordConn::Read(std::span<uint8_t> buffer) {
  return ReadPlain(state_, buffer);
}
net::Awaitable<Result<size_t>> RecordConn::Write(std::span<const uint8_t> bytes) {
  // A coroutine itself: the list of one part lives in this frame while the write runs.
  co_return co_await WritePlain(state_, std::span<const std::span<const uint8_t>>(&bytes, 1));
}

net::Awaitable<Result<size_t>> RecordConn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() > kGatherParts) return Conn::WriteV(parts);
  return WritePlain(state_, parts);
}

Status RecordConn::Close() {
  auto& st = *state_;
  if (st.closed) return Fail(ErrNetClosing());
  st.closed = true;
  return st.inner->Close();
}

Status RecordConn::CloseWrite() {
  if (state_->closed) return Fail(ErrNetClosing());
  if (QueueCloseNotify(*state_) && state_->executor) {
    auto st = state_;
    Spawn(*state_->executor, [st]() -> Task<void> { (void)co_await Flush(st); });
  }
  return {};
}

Task<Status> RecordConn::CloseNotify() {
  auto st = state_;
  if (st->closed) co_return Fail(ErrNetClosing());
  if (!QueueCloseNotify(*st)) co_return Status{};
  co_return co_await Flush(st);
}

net::Addr RecordConn::LocalAddr() const {
  return state_->inner->LocalAddr();
}
net::Addr RecordConn::RemoteAddr() const {
  return state_->inner->RemoteAddr();
}
Status RecordConn::SetDeadline(net::Deadline t) {
  return state_->inner->SetDeadline(t);
}
Status RecordConn::SetReadDeadline(net::Deadline t) {
  return state_->inner->SetReadDeadline(t);
}
Status RecordConn::SetWriteDeadline(net::Deadline t) {
  return state_->inner->SetWriteDeadline(t);
}
net::Layer* RecordConn::Upstream() const {
  return state_->inner.get();
}

}  // namespace tessik::tls::engine
