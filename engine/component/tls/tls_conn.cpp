#include "component/tls/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/net/burst_trim.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "component/tls/openssl_backend.h"
#include "component/tls/openssl_native.h"

namespace tessik::tls {

namespace {

// Records are at most 16 KiB of payload plus overhead; one read of the connection beneath
// usually brings a whole one.
constexpr size_t kReadChunk = 16 * 1024 + 512;
// Plaintext handed to OpenSSL per step: its records (and their overhead) fit the one pooled
// block of ciphertext that a step gathers, so a step is one write of the connection beneath.
constexpr size_t kWriteChunk = 63 * 1024;
// The smallest block ciphertext is gathered in.
constexpr size_t kMinOutBlock = 1024;
// Record overhead allowed for when sizing a write step's block (header, tag, padding).
constexpr size_t kRecordOverhead = 64;

const Error& ErrShutdown() {
  static const Error& e = *new Error(Error::New("tls: protocol is shutdown"));
  return e;
}

// Follows the TLS record framing of the incoming bytes, so that an end of stream can be told
// apart: between records it is a plain end, inside one the stream was cut.
class RecordBoundary {
 public:
  void Feed(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (bodyLeft_ > 0) {
        size_t take = std::min(bodyLeft_, bytes.size() - i);
        bodyLeft_ -= take;
        i += take;
        continue;
      }
      header_[headerGot_++] = bytes[i++];
      if (headerGot_ == header_.size()) {
        bodyLeft_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
        headerGot_ = 0;
      }
    }
  }
  bool AtBoundary() const { return headerGot_ == 0 && bodyLeft_ == 0; }

 private:
  std::array<uint8_t, 5> header_{};
  size_t headerGot_ = 0;
  size_t bodyLeft_ = 0;
};

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

// ---------------------------------------------------------------- context

struct TlsContext::Impl {
  openssl::ContextPtr ctx;
  std::shared_ptr<const TlsSettings> settings;
  bool server = false;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

const TlsSettings& TlsContext::Settings() const {
  return *impl_->settings;
}
bool TlsContext::IsServer() const {
  return impl_->server;
}

Result<std::shared_ptr<const TlsContext>> TlsContext::NewClient(
    std::shared_ptr<const TlsSettings> settings) {
  auto ctx = openssl::NewClientContext(settings);
  if (!ctx) return Fail(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  impl->settings = std::move(settings);
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(impl)));
}

Result<std::shared_ptr<const TlsContext>> TlsContext::NewServer(
    std::shared_ptr<const TlsSettings> settings) {
  auto ctx = openssl::NewServerContext(settings);
  if (!ctx) return Fail(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  impl->settings = std::move(settings);
  impl->server = true;
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(impl)));
}

// ---------------------------------------------------------------- connection

struct TlsConn::Shared {
  ~Shared() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO
  }

  std::unique_ptr<net::Conn> inner;
  std::shared_ptr<const TlsContext> context;
  SSL* ssl = nullptr;
  bool closed = false;

  // OpenSSL reads and writes records through a BIO of ours (StreamBio below), not through
  // memory BIOs, which would copy every byte twice more. Ciphertext from the peer comes
  // straight from the socket into OpenSSL's record buffer when the connection beneath is a
  // TCP socket (`socket`); from any other stream it is read into `in` and taken from there.
  net::TcpConn* socket = nullptr;
  bool socketFallback = false;  // the socket failed or closed: its error comes through `inner`
  bool socketAgain = false;     // the last read of the socket found nothing
  pool::ScopedSlice in;         // held only while it has ciphertext OpenSSL has not taken
  size_t inPos = 0;
  size_t inLen = 0;
  // Ciphertext for the peer, gathered in one pooled block while OpenSSL writes records and
  // written to the connection beneath by Flush; none is held while nothing waits to go.
  pool::ScopedSlice out;
  size_t outLen = 0;
  size_t outHint = 0;  // the ciphertext the current write step will make, roughly

  // Handshake: run once, under its own lock, by whichever call needs it first.
  sync::Mutex handshakeMu;
  bool handshakeDone = false;
  std::optional<Error> handshakeErr;

  // Ciphertext leaves in the order OpenSSL produced it: it is taken out of `out` only under
  // this lock and written before the lock is given back.
  sync::Mutex writeMu;
  std::optional<Error> writeErr;  // a failed write leaves an unknown prefix sent: permanent
  bool writeClosed = false;

  std::optional<Error> readErr;
  RecordBoundary boundary;
  bool peerEof = false;

  // The worker this connection runs on, known once it did any I/O (for background sends).
  std::optional<asio::any_io_executor> executor;
};

namespace {

using StatePtr = std::shared_ptr<TlsConn::Shared>;

Error OpenSslError(SSL* ssl, std::string_view what) {
  if (auto failure = openssl::HandshakeFailure(ssl)) {
    ERR_clear_error();
    return *failure;
  }
  return Error::New("tls: " + OpenSslErrorText(what));
}

// --- the BIO between OpenSSL and the connection beneath. Its calls run inside SSL_* calls on
// the connection's worker, so they touch the state without locks.

int BioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto& st = *static_cast<TlsConn::Shared*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t need = st.outLen + len;
  if (need > st.out.size()) {
    // Full: the caller flushes and OpenSSL writes the record again.
    if (st.outLen > 0 && need > pool::kMaxClassSize) {
      BIO_set_retry_write(bio);
      return 0;
    }
    // Blocks fit what is written: a handshake flight or an alert takes a small one, so that
    // many connections starting at once do not leave the pool holding large blocks.
    pool::ScopedSlice bigger(std::max({need, st.outHint, kMinOutBlock}));
    if (st.outLen > 0) std::memcpy(bigger.data(), st.out.data(), st.outLen);
    st.out = std::move(bigger);
  }
  std::memcpy(st.out.data() + st.outLen, data, len);
  st.outLen += len;
  *written = len;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t len, size_t* read) {
  auto& st = *static_cast<TlsConn::Shared*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (st.inPos < st.inLen) {
    size_t n = std::min(len, st.inLen - st.inPos);
    std::memcpy(data, st.in.data() + st.inPos, n);
    st.inPos += n;
    if (st.inPos == st.inLen) {
      st.in = pool::ScopedSlice();
      st.inPos = st.inLen = 0;
    }
    *read = n;
    return 1;
  }
  // The end of the stream: OpenSSL takes it for close_notify (SSL_OP_IGNORE_UNEXPECTED_EOF);
  // EndOfStream tells the two apart.
  if (st.peerEof) return 0;
  if (st.socket != nullptr && !st.socketFallback && !st.closed && st.socket->CanRead()) {
    ssize_t n = ::recv(st.socket->NativeHandle(), data, len, MSG_DONTWAIT);
    if (n > 0) {
      st.socketAgain = false;
      st.boundary.Feed({reinterpret_cast<const uint8_t*>(data), size_t(n)});
      *read = size_t(n);
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      st.socketAgain = true;
    } else {
      // The end or a failure: read once more through the connection, which reports either
      // as all its reads do.
      st.socketFallback = true;
    }
  }
  BIO_set_retry_read(bio);
  return 0;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto& st = *static_cast<TlsConn::Shared*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // Flush writes what was gathered
    case BIO_CTRL_WPENDING:
      return static_cast<long>(st.outLen);
    case BIO_CTRL_PENDING:
      return static_cast<long>(st.inLen - st.inPos);
    case BIO_CTRL_EOF:
      return st.peerEof && st.inPos == st.inLen ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* StreamBio() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessik stream");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Writes every byte OpenSSL has produced so far.
Task<Status> Flush(StatePtr st) {
  auto guard = co_await st->writeMu.Lock();
  if (!guard) co_return Fail(guard.error());
  while (st->outLen > 0) {
    if (st->writeErr) co_return Fail(*st->writeErr);
    if (st->closed) co_return Fail(ErrNetClosing());
    // Records that OpenSSL makes while this write waits gather in a block of their own.
    pool::ScopedSlice sending = std::move(st->out);
    std::span<const uint8_t> bytes(sending.data(), std::exchange(st->outLen, 0));
    // What the socket takes at once goes without a trip through the worker's queue.
    if (st->socket != nullptr) bytes = bytes.subspan(st->socket->WriteNow(bytes));
    if (bytes.empty()) continue;
    auto written = co_await st->inner->Write(bytes);
    if (!written) {
      st->writeErr = written.error();
      co_return Fail(written.error());
    }
  }
  co_return Status{};
}

// Waits for the next ciphertext from the connection beneath (reading it, unless OpenSSL reads
// the socket itself). At the end of the stream the BIO reports it to OpenSSL; the caller then
// asks `EndOfStream` what that means.
Task<Status> Fill(StatePtr st) {
  if (st->peerEof) co_return Status{};
  if (st->socket != nullptr && !st->socketFallback) {
    // (Two awaits, not one conditional expression: GCC 12 destroys the result of a co_await
    // inside ?: twice.)
    const bool again = std::exchange(st->socketAgain, false);
    if (again) co_return co_await st->socket->WaitReadableAfterAgain();
    co_return co_await st->socket->WaitReadable();
  }
  // After the socket's end or failure one read goes through the connection; the socket is
  // read directly again afterwards (a deadline that passed may be moved).
  st->socketFallback = false;
  // An idle connection holds no read buffer: on a socket, wait for ciphertext first.
  if (auto* socket = dynamic_cast<net::SocketReadiness*>(st->inner.get())) {
    if (auto ready = co_await socket->WaitReadable(); !ready) co_return ready;
  }
  pool::ScopedSlice chunk(kReadChunk);
  auto n = co_await st->inner->Read(chunk.Span());
  if (!n) {
    if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
    st->peerEof = true;
    co_return Status{};
  }
  st->boundary.Feed(std::span<const uint8_t>(chunk.data(), *n));
  st->in = std::move(chunk);
  st->inPos = 0;
  st->inLen = *n;
  co_return Status{};
}

Error EndOfStream(const TlsConn::Shared& st) {
  return st.boundary.AtBoundary() ? ErrEOF() : ErrUnexpectedEOF();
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
  for (;;) {
    if (st->closed) {
      failure = ErrNetClosing();
      break;
    }
    ERR_clear_error();
    int rc = SSL_do_handshake(st->ssl);
    int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(st->ssl, rc);
    // Our flight (or the alert that ends the handshake) goes out before we wait for the peer.
    if (st->outLen > 0) {
      if (auto flushed = co_await Flush(st); !flushed && code != SSL_ERROR_SSL) {
        failure = flushed.error();
        break;
      }
    }
    if (rc == 1) break;
    if (code == SSL_ERROR_WANT_READ) {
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
    if (code == SSL_ERROR_WANT_WRITE) continue;
    if (st->peerEof && !openssl::HandshakeFailure(st->ssl)) {
      ERR_clear_error();
      failure = EndOfStream(*st);
    } else {
      failure = OpenSslError(st->ssl, "handshake failed");
    }
    break;
  }
  st->handshakeDone = true;
  st->handshakeErr = failure;
  // The handshake's passing buffers are freed now, between what the connection keeps.
  net::BurstTrim::Connections().SetUp();
  if (failure) co_return Fail(*failure);
  co_return Status{};
}

// What a failed SSL_read leaves for good: close_notify, the end of the stream, a broken record.
Error ReadFailure(TlsConn::Shared& st, int code) {
  if (code == SSL_ERROR_ZERO_RETURN) {
    // close_notify, or an end of stream that OpenSSL was told to take as one.
    return st.peerEof ? EndOfStream(st) : ErrEOF();
  }
  if (st.peerEof) {
    ERR_clear_error();
    return EndOfStream(st);
  }
  return OpenSslError(st.ssl, "read failed");
}

Task<Result<size_t>> ReadPlain(StatePtr st, std::span<uint8_t> buffer) {
  if (st->closed) co_return Fail(ErrNetClosing());
  if (auto hs = co_await RunHandshake(st); !hs) co_return Fail(hs.error());
  if (st->readErr) co_return Fail(*st->readErr);
  if (buffer.empty()) co_return size_t{0};
  for (;;) {
    if (st->closed) co_return Fail(ErrNetClosing());
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(st->ssl, buffer.data(), buffer.size(), &got);
    if (rc == 1) {
      // SSL_read gives one record at a time; the records already taken in fill the rest of
      // the buffer, so that a reader gets what a read of the socket brought in one call.
      while (got < buffer.size() && SSL_has_pending(st->ssl) == 1) {
        size_t more = 0;
        ERR_clear_error();
        int again = SSL_read_ex(st->ssl, buffer.data() + got, buffer.size() - got, &more);
        if (again == 1) {
          got += more;
          continue;
        }
        int code = SSL_get_error(st->ssl, again);
        // A failure after the data is the answer of the next call.
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
          st->readErr = ReadFailure(*st, code);
        }
        ERR_clear_error();
        break;
      }
      if (st->outLen > 0) (void)co_await Flush(st);
      co_return got;
    }
    int code = SSL_get_error(st->ssl, rc);
    // Reading may have produced records of our own (a key update, an alert).
    if (st->outLen > 0) (void)co_await Flush(st);
    if (code == SSL_ERROR_WANT_READ) {
      if (st->peerEof) {
        st->readErr = EndOfStream(*st);
        co_return Fail(*st->readErr);
      }
      // A deadline or close ends this read only; what was taken in stays for the next one.
      if (auto filled = co_await Fill(st); !filled) co_return Fail(filled.error());
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) continue;  // flushed above
    st->readErr = ReadFailure(*st, code);
    co_return Fail(*st->readErr);
  }
}

Task<Result<size_t>> WritePlain(StatePtr st, std::span<const uint8_t> bytes) {
  if (st->closed) co_return Fail(ErrNetClosing());
  if (auto hs = co_await RunHandshake(st); !hs) co_return Fail(hs.error());
  if (st->writeClosed) co_return Fail(ErrShutdown());
  if (st->writeErr) co_return Fail(*st->writeErr);
  size_t done = 0;
  while (done < bytes.size()) {
    size_t step = std::min(kWriteChunk, bytes.size() - done);
    ERR_clear_error();
    size_t written = 0;
    st->outHint = std::min(pool::kMaxClassSize, step + (step / 16384 + 1) * kRecordOverhead);
    int rc = SSL_write_ex(st->ssl, bytes.data() + done, step, &written);
    st->outHint = 0;
    // The gathered records go out; a step that found the block full is then tried again.
    if (rc != 1 && SSL_get_error(st->ssl, rc) != SSL_ERROR_WANT_WRITE) {
      st->writeErr = OpenSslError(st->ssl, "write failed");
      co_return Fail(*st->writeErr);
    }
    if (rc == 1) done += written;
    if (auto flushed = co_await Flush(st); !flushed) co_return Fail(flushed.error());
  }
  co_return done;
}

Result<StatePtr> NewState(std::unique_ptr<net::Conn> conn,
                          std::shared_ptr<const TlsContext> context, bool server) {
  if (!conn) return Fail("tls: no connection");
  if (!context) return Fail("tls: no context");
  if (context->IsServer() != server) return Fail("tls: context of the wrong role");
  auto st = std::make_shared<TlsConn::Shared>();
  st->inner = std::move(conn);
  st->ssl = SSL_new(context->impl().ctx.get());
  if (st->ssl == nullptr) return Fail("tls: " + OpenSslErrorText("cannot create a connection"));
  st->context = std::move(context);
  st->socket = dynamic_cast<net::TcpConn*>(st->inner.get());
  BIO* bio = BIO_new(StreamBio());
  if (bio == nullptr) return Fail("tls: out of memory");
  BIO_set_data(bio, st.get());
  SSL_set_bio(st->ssl, bio, bio);  // one reference, taken over by ssl
  // OpenSSL's own record buffers go back while nothing is in them, as ours do.
  SSL_set_mode(st->ssl, SSL_MODE_RELEASE_BUFFERS);
  // From a socket OpenSSL reads whatever has arrived (up to a record buffer) in one call,
  // rather than each record's header and body apart.
  if (st->socket != nullptr) SSL_set_read_ahead(st->ssl, 1);
  // The end of the stream is judged by the record framing (see RecordBoundary).
  SSL_set_options(st->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (server) {
    SSL_set_accept_state(st->ssl);
  } else {
    if (auto prepared = openssl::PrepareClient(st->ssl); !prepared) return Fail(prepared.error());
    SSL_set_connect_state(st->ssl);
  }
  return st;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsConn::Client(std::unique_ptr<net::Conn> conn,
                                                 std::shared_ptr<const TlsContext> context) {
  auto st = NewState(std::move(conn), std::move(context), false);
  if (!st) return Fail(st.error());
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(*st)));
}

Result<std::unique_ptr<TlsConn>> TlsConn::Server(std::unique_ptr<net::Conn> conn,
                                                 std::shared_ptr<const TlsContext> context) {
  auto st = NewState(std::move(conn), std::move(context), true);
  if (!st) return Fail(st.error());
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(*st)));
}

TlsConn::~TlsConn() {
  if (!state_->closed) (void)Close();
}

Task<Status> TlsConn::Handshake() {
  return RunHandshake(state_);
}

bool TlsConn::HandshakeComplete() const {
  return state_->handshakeDone && !state_->handshakeErr;
}

net::Awaitable<Result<size_t>> TlsConn::Read(std::span<uint8_t> buffer) {
  return ReadPlain(state_, buffer);
}

net::Awaitable<Result<size_t>> TlsConn::Write(std::span<const uint8_t> bytes) {
  return WritePlain(state_, bytes);
}

net::Awaitable<Result<size_t>> TlsConn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  // OpenSSL seals what one call gives it. Whole records of a part go to it as they lie; the
  // record that would straddle two parts is put together first (at most one record's bytes),
  // so that a short header shares its record with what follows.
  constexpr size_t kRecord = 16 * 1024;
  std::vector<uint8_t> joint;
  size_t done = 0;
  auto send = [&](std::span<const uint8_t> bytes) -> Task<Status> {
    auto n = co_await WritePlain(state_, bytes);
    if (!n) co_return Fail(n.error());
    done += *n;
    co_return Status{};
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::span<const uint8_t> part = parts[i];
    if (!joint.empty()) {
      const size_t take = std::min(kRecord - joint.size(), part.size());
      joint.insert(joint.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
      part = part.subspan(take);
      if (joint.size() < kRecord && i + 1 < parts.size()) continue;
      if (auto st = co_await send(joint); !st) co_return Fail(st.error());
      joint.clear();
    }
    if (part.empty()) continue;
    const size_t tail = i + 1 < parts.size() ? part.size() % kRecord : 0;
    if (part.size() > tail) {
      if (auto st = co_await send(part.first(part.size() - tail)); !st) co_return Fail(st.error());
    }
    joint.assign(part.end() - static_cast<std::ptrdiff_t>(tail), part.end());
  }
  if (!joint.empty()) {
    if (auto st = co_await send(joint); !st) co_return Fail(st.error());
  }
  co_return done;
}

net::Awaitable<Status> TlsConn::ReadBuffer(buf::IOBuffer& buffer) {
  return Conn::ReadBuffer(buffer);
}

net::Awaitable<Status> TlsConn::WriteBuffer(buf::IOBuffer buffer) {
  return Conn::WriteBuffer(std::move(buffer));
}

Status TlsConn::Close() {
  auto& st = *state_;
  if (st.closed) return Fail(ErrNetClosing());
  st.closed = true;
  return st.inner->Close();
}

namespace {

// Puts close_notify into the outgoing buffer; false when there is nothing to send.
bool QueueCloseNotify(TlsConn::Shared& st) {
  if (st.writeClosed) return false;
  st.writeClosed = true;
  if (!st.handshakeDone || st.handshakeErr || st.closed) return false;
  ERR_clear_error();
  SSL_shutdown(st.ssl);
  ERR_clear_error();
  return st.outLen > 0;
}

}  // namespace

Status TlsConn::CloseWrite() {
  if (state_->closed) return Fail(ErrNetClosing());
  if (QueueCloseNotify(*state_) && state_->executor) {
    auto st = state_;
    Spawn(*state_->executor, [st]() -> Task<void> { (void)co_await Flush(st); });
  }
  return {};
}

Task<Status> TlsConn::CloseNotify() {
  auto st = state_;
  if (st->closed) co_return Fail(ErrNetClosing());
  if (!QueueCloseNotify(*st)) co_return Status{};
  co_return co_await Flush(st);
}

ConnectionState TlsConn::State() const {
  return openssl::StateOf(state_->ssl);
}

std::string TlsConn::NegotiatedProtocol() const {
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(state_->ssl, &alpn, &len);
  if (alpn == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(alpn), len);
}

uint16_t TlsConn::SecureVersion() const {
  return static_cast<uint16_t>(SSL_version(state_->ssl));
}

void TlsConn::PrepareBypass() {
  SSL_set_read_ahead(state_->ssl, 0);
}

Result<std::vector<uint8_t>> TlsConn::TakeDecrypted() {
  auto& st = *state_;
  std::vector<uint8_t> out(static_cast<size_t>(std::max(SSL_pending(st.ssl), 0)));
  size_t got = 0;
  while (got < out.size()) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(st.ssl, out.data() + got, out.size() - got, &n) != 1) {
      ERR_clear_error();
      break;
    }
    got += n;
  }
  out.resize(got);
  return out;
}

Result<std::vector<uint8_t>> TlsConn::TakeUndecrypted() {
  auto& st = *state_;
  // Bytes read ahead into OpenSSL's own record buffer cannot be taken out of it.
  if (SSL_has_pending(st.ssl) == 1) {
    return Fail("tls: records held inside the TLS library cannot be handed over");
  }
  std::vector<uint8_t> out;
  if (st.inPos < st.inLen) out.assign(st.in.data() + st.inPos, st.in.data() + st.inLen);
  st.in = pool::ScopedSlice();
  st.inPos = st.inLen = 0;
  return out;
}

net::Conn* TlsConn::NetConn() const {
  return state_->inner.get();
}
net::Addr TlsConn::LocalAddr() const {
  return state_->inner->LocalAddr();
}
net::Addr TlsConn::RemoteAddr() const {
  return state_->inner->RemoteAddr();
}
Status TlsConn::SetDeadline(net::Deadline t) {
  return state_->inner->SetDeadline(t);
}
Status TlsConn::SetReadDeadline(net::Deadline t) {
  return state_->inner->SetReadDeadline(t);
}
Status TlsConn::SetWriteDeadline(net::Deadline t) {
  return state_->inner->SetWriteDeadline(t);
}
net::Layer* TlsConn::Upstream() const {
  return state_->inner.get();
}

}  // namespace tessik::tls
