#include "common/httpclient/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/h2_lent_buffer.h"
#include "common/httpclient/h2_received.h"
#include "common/httpclient/h2_writer.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/sync/wakeup.h"
#include "component/tls/tls_conn.h"

namespace tessik::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 1 << 30;
constexpr size_t kH2ReadChunk = 32 * 1024;
constexpr size_t kH2ReadBuffers = 32;
// DATA frames this client takes: a server may send a relay's 32 KiB block as one frame, from
// where it lies, instead of copying it into 16 KiB frames.
constexpr uint32_t kMaxFrameSize = 64 * 1024;
// Request body bytes read ahead of what the connection has sent.
constexpr size_t kBodyAhead = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr int kH2MaxAttempts = 3;

using Signal = sync::Wakeup;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host";
}

// Marks failures of requests that the server never processed, so they may be sent again.
const Error& ErrNotProcessed() {
  static const Error& e = *new Error(Error::New("http2: request not processed"));
  return e;
}

Error StreamError(int32_t id, uint32_t code) {
  std::string text =
      fmt::format("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
  if (code == NGHTTP2_REFUSED_STREAM) return Error::WithCause(std::move(text), ErrNotProcessed());
  return Error::New(std::move(text));
}

}  // namespace

const Error& ErrClientConnForceClosed() {
  static const Error& e =
      *new Error(Error::New("http2: client connection force closed via ClientConn.Close"));
  return e;
}

const Error& ErrClientConnLost() {
  static const Error& e = *new Error(Error::New("http2: client connection lost"));
  return e;
}

namespace {

const Error& ErrIdleClosed() {
  static const Error& e = *new Error(Error::New("http2: client connection closed for being idle"));
  return e;
}

const Error& ErrConnReleased() {
  static const Error& e = *new Error(Error::New("http2: client connection closed"));
  return e;
}

const Error& ErrBodyClosed() {
  static const Error& e = *new Error(Error::New("http2: response body closed"));
  return e;
}

// One request/response exchange. Guarded by the connection's mutex.
struct Stream {
  int32_t id = 0;
  Signal wake;  // headers, data, end or error for the response side
  // Response.
  bool headersDone = false;
  int status = 0;
  Header header;
  Header trailer;
  size_t headerBytes = 0;
  h2::Received data;
  h2::LentBuffer lent;  // the waiting reader's buffer
  bool endStream = false;
  bool closed = false;  // nghttp2 closed the stream
  std::optional<Error> err;
  // Request body.
  bool hasBody = false;
  std::string body;
  size_t bodyOffset = 0;
  bool bodyEof = false;
  bool deferred = false;
  std::optional<Error> bodyErr;
  Signal bodyRoom;  // the pump may read more
  // A body written by the caller: its bytes go from the caller's buffer into the frames, with
  // no pump and no copy kept here.
  std::shared_ptr<BodySource> source;
  std::unique_ptr<Reader> sourceBody;  // its reading end, kept while the stream lives
  bool headRequest = false;

  ~Stream() {
    if (source) source->Abandon();
  }
};
using StreamPtr = std::shared_ptr<Stream>;

}  // namespace

struct Http2ClientConn::Core : std::enable_shared_from_this<Http2ClientConn::Core> {
  explicit Core(asio::any_io_executor ex) : executor(ex), graceTimer(ex), writerSleep(ex) {}
  ~Core() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  // A client carries few connections, each often one busy upload (a tunnel's): a writer that
  // takes more at once holds a writing caller less often behind the connection's worker, which
  // sits on another thread. Each of the two batches may grow to this.
  static constexpr size_t writeBatch = 256 * 1024;

  asio::any_io_executor executor;
  // Touched only on `executor`.
  std::unique_ptr<net::Conn> conn;
  bool connClosed = false;
  asio::steady_timer graceTimer;
  Options options;
  // Touched only by the reading loop and the session callbacks it runs.
  // A download's relay reads on another worker (the tunnel's) and falls behind by bursts: what
  // it has not read yet stays where it was read instead of being copied once more, up to
  // kH2ReadBuffers buffers.
  h2::ReadBuffers readBuffers{kH2ReadChunk, kH2ReadBuffers};

  mutable std::mutex mu;  // guards everything below; never held across a suspension
  nghttp2_session* session = nullptr;
  std::vector<uint8_t> sendBuf;  // the writer's batch
  std::map<int32_t, StreamPtr> streams;
  std::optional<Error> closeErr;
  bool goAway = false;
  bool unusableAnnounced = false;
  std::vector<std::function<void()>> onUnusable;
  Clock::time_point lastActive = Clock::now();
  Clock::time_point lastRead = Clock::now();  // the last bytes from the peer
  bool shuttingDown = false;                  // Shutdown began: no new streams
  Signal streamsChanged;                      // a stream ended (Shutdown waits on it)
  // Closed once the connection is closing, so that its watchers end then rather than at their
  // next tick (which may be a ping's answer time, seconds away).
  std::shared_ptr<deadline::Signal> ending = std::make_shared<deadline::Signal>();

  // The writer's sleep; a wake-up from another thread is posted to the worker.
  h2::WriterSleep writerSleep;  // touched only on `executor`

  void WakeWriter() { h2::WakeWriterOf(shared_from_this()); }

  // --- under mu

  StreamPtr Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void FailStreamsLocked(const Error& err) {
    for (auto& [id, s] : streams) {
      if (!s->err && !(s->endStream && s->headersDone)) s->err = err;
      if (s->source) s->source->Abandon();
      s->wake.Notify();
      s->bodyRoom.Notify();
    }
  }

  bool UsableLocked() const {
    if (closeErr || goAway || shuttingDown || session == nullptr) return false;
    uint32_t limit =
        nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (streams.size() >= limit) return false;
    return nghttp2_session_get_next_stream_id(session) < (1u << 31) - 2;
  }

  // --- any thread, mu not held

  // Ends the connection with `err` (the first error stays): streams fail now, the goodbye is
  // written on the worker.
  void Shutdown(const Error& err, Duration grace) {
    {
      std::lock_guard lock(mu);
      if (closeErr) return;
      closeErr = err;
      FailStreamsLocked(err);
      if (session != nullptr) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    }
    ending->Close();
    auto self = shared_from_this();
    asio::post(executor, [self, grace] {
      self->AnnounceUnusable();
      if (self->connClosed) return;
      self->graceTimer.expires_after(grace);
      self->graceTimer.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->connClosed) return;
        // The goodbye is stuck (a write that does not drain): cut the network connection.
        net::Conn* raw = self->conn.get();
        if (auto* secured = dynamic_cast<tls::TlsConn*>(raw)) raw = secured->NetConn();
        (void)raw->Close();
      });
      self->writerSleep.Wake();
    });
  }

  // On the worker.
  void AnnounceUnusable() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mu);
      if (unusableAnnounced || UsableLocked()) return;
      if (!closeErr && !goAway) return;  // merely busy
      unusableAnnounced = true;
      hooks.swap(onUnusable);
    }
    for (auto& fn : hooks) fn();
  }

  void CloseConnOnWorker() {
    if (connClosed) return;
    connClosed = true;
    ending->Close();
    graceTimer.cancel();
    (void)conn->Close();
  }
};

namespace {

using CorePtr = std::shared_ptr<Http2ClientConn::Core>;
using Core = Http2ClientConn::Core;

// --- nghttp2 callbacks; they run inside mem_recv / mem_send, under the core's mutex.

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*) {
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kMaxHeaderBytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (n == ":status") {
    int code = 0;
    for (char c : v) code = code * 10 + (c - '0');
    s->status = code;
    return 0;
  }
  if (n.starts_with(':')) return 0;
  (s->headersDone ? s->trailer : s->header).Add(n, std::string(v));
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    core->goAway = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headersDone) {
    if (s->status >= 100 && s->status < 200 && s->status != 101) {
      // Informational: wait for the final header.
      s->header = Header();
      s->status = 0;
    } else {
      s->headersDone = true;
      s->wake.Notify();
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->endStream = true;
    s->wake.Notify();
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s || s->err) {
    // Nobody reads it: give the window back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  size_t taken = s->lent.Fill(data, len);
  if (taken < len) s->data.Add(core->readBuffers.Current(), data + taken, len - taken);
  s->wake.Notify();
  return 0;
}

int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s) return 0;
  (void)session;
  s->closed = true;
  if (!s->endStream && !s->err) {
    if (s->bodyErr) {
      s->err = *s->bodyErr;
    } else {
      s->err = core->closeErr ? *core->closeErr : StreamError(id, code);
    }
  }
  if (s->source) s->source->Abandon();
  s->wake.Notify();
  s->bodyRoom.Notify();
  core->streams.erase(id);
  core->lastActive = Clock::now();
  core->streamsChanged.Notify();
  return 0;
}

ssize_t ReadRequestBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source*, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->bodyErr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->source) {
    bool ended = false;
    size_t have = s->source->Available(ended);
    if (ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (have == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // SendBodyData copies the bytes when the frame goes into the batch.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, have));
  }
  size_t have = s->body.size() - s->bodyOffset;
  size_t n = std::min(length, have);
  std::memcpy(buf, s->body.data() + s->bodyOffset, n);
  s->bodyOffset += n;
  if (s->bodyOffset == s->body.size()) {
    s->body.clear();
    s->bodyOffset = 0;
  }
  s->bodyRoom.Notify();
  if (s->body.empty() && s->bodyEof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// A DATA frame of a caller-written body: its header, then the bytes straight from the caller's
// buffer, into the batch the writer is gathering.
int SendBodyData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                 nghttp2_data_source*, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s || !s->source) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto fill = [&s](std::vector<uint8_t>& out, size_t n) { s->source->TakeInto(out, n); };
  // Should the writer have gone away since the frame was sized (its worker stopped), the
  // stream ends.
  if (!h2::AppendDataFrame(core->sendBuf, *frame, framehd, length, fill)) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cbs, SendBodyData);
    return cbs;
  }();
  return callbacks;
}

// --- the connection's two loops, on its worker

Task<void> WriterLoop(CorePtr core) {
  auto lost = [core] { core->Shutdown(ErrClientConnLost(), kHttp2CloseGrace); };
  co_await h2::WriterLoop(core, std::move(lost));
  core->CloseConnOnWorker();
  core->AnnounceUnusable();
}

Task<void> ReaderLoop(CorePtr core) {
  for (;;) {
    if (core->readBuffers.AllHeld()) co_await asio::post(core->executor, asio::use_awaitable);
    std::span<uint8_t> buffer = core->readBuffers.Next();
    auto n = co_await core->conn->Read(buffer);
    if (!n) {
      // What the stream beneath said stays readable (a server's TLS alert after the handshake,
      // such as its refusal of the client's certificate); the end of the stream says nothing.
      core->Shutdown(Is(n.error(), ErrEOF())
                         ? ErrClientConnLost()
                         : Error::WithCause(ErrClientConnLost().Text() + ": " + n.error().Text(),
                                            ErrClientConnLost()),
                     kHttp2CloseGrace);
      break;
    }
    bool stop = false;
    bool wake = true;
    {
      std::lock_guard lock(core->mu);
      core->lastRead = Clock::now();
      if (core->closeErr) {
        stop = !nghttp2_session_want_read(core->session);
      } else {
        ssize_t rv = nghttp2_session_mem_recv(core->session, buffer.data(), *n);
        if (rv < 0) {
          Error err = Errorf("http2: {}", nghttp2_strerror(int(rv)));
          core->closeErr = err;
          core->FailStreamsLocked(err);
          nghttp2_session_terminate_session(core->session, NGHTTP2_PROTOCOL_ERROR);
        }
      }
      // Plain DATA asks nothing of the writer; frames to answer, or the session's end, do.
      wake = core->closeErr || !nghttp2_session_want_read(core->session) ||
             nghttp2_session_want_write(core->session);
    }
    if (wake) core->WakeWriter();
    core->AnnounceUnusable();
    if (stop) break;
  }
}

Task<void> IdleWatch(std::weak_ptr<Core> weak, std::shared_ptr<deadline::Signal> ending,
                     Duration timeout) {
  for (;;) {
    if (!co_await h2::SleepUnlessEnding(ending, Clock::now() + timeout)) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    {
      std::lock_guard lock(core->mu);
      if (core->closeErr) co_return;
      if (!core->streams.empty() || Clock::now() - core->lastActive < timeout) continue;
    }
    core->Shutdown(ErrIdleClosed(), kHttp2CloseGrace);
    co_return;
  }
}

// The health check: a PING once the peer has been silent for `idle`; a peer that stays silent
// for `timeout` after it has lost the connection.
Task<void> PingWatch(std::weak_ptr<Core> weak, std::shared_ptr<deadline::Signal> ending,
                     Duration idle, Duration timeout) {
  for (;;) {
    Clock::time_point due;
    {
      auto core = weak.lock();
      if (!core) co_return;
      std::lock_guard lock(core->mu);
      if (core->closeErr) co_return;
      due = core->lastRead + idle;
    }
    if (Clock::now() < due) {
      if (!co_await h2::SleepUnlessEnding(ending, due)) co_return;
      continue;
    }
    Clock::time_point sent = Clock::now();
    {
      auto core = weak.lock();
      if (!core) co_return;
      {
        std::lock_guard lock(core->mu);
        if (core->closeErr) co_return;
        uint8_t opaque[8] = {};
        nghttp2_submit_ping(core->session, NGHTTP2_FLAG_NONE, opaque);
      }
      core->WakeWriter();
    }
    if (!co_await h2::SleepUnlessEnding(ending, sent + timeout)) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    bool lost;
    {
      std::lock_guard lock(core->mu);
      if (core->closeErr) co_return;
      lost = core->lastRead < sent;
    }
    if (lost) {
      core->Shutdown(ErrClientConnLost(), kHttp2CloseGrace);
      co_return;
    }
  }
}

// Feeds a request body into its stream as the connection takes it.
Task<void> PumpBody(CorePtr core, StreamPtr s, std::unique_ptr<Reader> body, int64_t length) {
  std::vector<uint8_t> chunk(16 * 1024);
  int64_t sent = 0;
  for (;;) {
    bool room;
    {
      std::lock_guard lock(core->mu);
      if (s->closed || s->err || core->closeErr) co_return;
      room = s->body.size() - s->bodyOffset < kBodyAhead;
    }
    if (!room) {
      co_await s->bodyRoom.Wait();
      continue;
    }
    auto n = co_await body->Read(chunk);
    std::lock_guard lock(core->mu);
    if (s->closed || core->closeErr) co_return;
    if (!n && !Is(n.error(), ErrEOF())) {
      s->bodyErr = n.error();
    } else if (!n) {
      s->bodyEof = true;
      if (length >= 0 && sent != length) {
        s->bodyErr = Errorf("http: ContentLength={} with Body length {}", length, sent);
      }
    } else {
      sent += static_cast<int64_t>(*n);
      s->body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(core->session, s->id);
    }
    core->WakeWriter();
    if (!n) co_return;
  }
}

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<Http2ClientConn> owner, CorePtr core, StreamPtr s,
         std::function<bool()> stopWatch)
      : owner_(std::move(owner)),
        core_(std::move(core)),
        s_(std::move(s)),
        stopWatch_(std::move(stopWatch)) {}
  ~H2Body() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (stopWatch_) stopWatch_();
    {
      std::lock_guard lock(core_->mu);
      // What nobody will read still counts against the connection's window.
      size_t unread = s_->data.Size();
      if (unread > 0) {
        if (!s_->closed) {
          nghttp2_session_consume(core_->session, s_->id, unread);
        } else {
          nghttp2_session_consume_connection(core_->session, unread);
        }
      }
      s_->data.Clear();
      if (!s_->closed && !core_->closeErr) {
        nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
      }
      if (!s_->err) s_->err = ErrBodyClosed();
    }
    core_->WakeWriter();
  }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    auto core = core_;
    auto s = s_;
    if (closed_) co_return Fail("http: read on closed response body");
    if (buffer.empty()) co_return size_t{0};
    h2::LoanGuard loan(core->mu, s->lent);
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        size_t n = loan.Reclaim();
        if (n == 0) n = s->data.TakeInto(buffer);
        // Bytes that arrived before a failure are still delivered; the error comes next.
        if (n > 0) {
          if (!s->closed) {
            nghttp2_session_consume(core->session, s->id, n);
          } else {
            nghttp2_session_consume_connection(core->session, n);
          }
          // Most reads give back too little window for an update: the writer sleeps on.
          if (nghttp2_session_want_write(core->session)) core->WakeWriter();
          co_return n;
        }
        if (s->err) co_return Fail(*s->err);
        if (s->endStream) {
          trailer_ = s->trailer;
          co_return Fail(ErrEOF());
        }
        s->lent.Lend(buffer);
      }
      co_await s->wake.Wait();
    }
  }

 private:
  std::shared_ptr<Http2ClientConn> owner_;  // keeps the connection open while read
  CorePtr core_;
  StreamPtr s_;
  std::function<bool()> stopWatch_;
  bool closed_ = false;
};

struct NvList {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp2_nv> nva;

  void Add(std::string name, std::string value) { fields.emplace_back(name, value); }
  void Build() {
    nva.clear();
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
  }
};

Result<NvList> RequestFields(const Request& req) {
  NvList nv;
  bool connect = req.Method == "CONNECT";
  std::string authority = req.Host.empty() ? req.URL.Host : req.Host;
  if (!ValidHeaderFieldValue(authority)) return Fail("http2: invalid Host header");
  nv.Add(":method", req.Method);
  if (!connect) {
    nv.Add(":scheme", req.URL.Scheme.empty() ? "https" : req.URL.Scheme);
  }
  nv.Add(":authority", authority);
  if (!connect) nv.Add(":path", req.URL.RequestURI());
  bool hasBody = req.Body != nullptr;
  for (const auto& [name, values] : req.Header) {
    std::string lower = LowerAscii(name);
    if (!ValidHeaderFieldName(name)) {
      return Fail(Errorf("http2: invalid header field name \"{}\"", name));
    }
    if (ConnectionSpecific(lower) || lower == "content-length") continue;
    for (const auto& value : values) {
      if (!ValidHeaderFieldValue(value)) {
        return Fail(Errorf("http2: invalid header field value for \"{}\"", name));
      }
      if (lower == "te" && LowerAscii(value) != "trailers") continue;
      // A present but empty user agent means: send none.
      if (lower == "user-agent" && value.empty()) continue;
      nv.Add(lower, value);
    }
  }
  if (hasBody && req.ContentLength > 0) {
    nv.Add("content-length", std::to_string(req.ContentLength));
  } else if (!hasBody && (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")) {
    nv.Add("content-length", "0");
  }
  nv.Build();
  return nv;
}

}  // namespace

Task<Result<std::shared_ptr<Http2ClientConn>>> Http2ClientConn::New(std::unique_ptr<net::Conn> conn,
                                                                    Options options) {
  if (!conn) co_return Fail("http2: no connection");
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(executor);
  core->conn = std::move(conn);
  core->options = options;
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the reader took, so a slow reader slows the server down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  int rv = nghttp2_session_client_new2(&core->session, Callbacks(), core.get(), opt);
  nghttp2_option_del(opt);
  if (rv != 0) co_return Fail(Errorf("http2: {}", nghttp2_strerror(rv)));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderBytes)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  };
  nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  Spawn(executor, WriterLoop(core));
  Spawn(executor, ReaderLoop(core));
  if (options.IdleTimeout > Duration::zero()) {
    Spawn(executor, IdleWatch(core, core->ending, options.IdleTimeout));
  }
  if (options.ReadIdleTimeout > Duration::zero()) {
    Duration timeout =
        options.PingTimeout > Duration::zero() ? options.PingTimeout : kHttp2DefaultPingTimeout;
    Spawn(executor, PingWatch(core, core->ending, options.ReadIdleTimeout, timeout));
  }
  co_return std::shared_ptr<Http2ClientConn>(new Http2ClientConn(core));
}

Http2ClientConn::~Http2ClientConn() {
  core_->Shutdown(ErrConnReleased(), kHttp2CloseGrace);
}

bool Http2ClientConn::CanTakeNewRequest() const {
  std::lock_guard lock(core_->mu);
  return core_->UsableLocked();
}

size_t Http2ClientConn::ActiveStreams() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

bool Http2ClientConn::Closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closeErr.has_value();
}

void Http2ClientConn::Close(const Error& err, Duration grace) {
  core_->Shutdown(err, grace);
}

Task<void> Http2ClientConn::Shutdown(Duration grace) {
  auto core = core_;
  auto deadline = Clock::now() + grace;
  {
    std::lock_guard lock(core->mu);
    if (core->closeErr) co_return;
    if (!core->shuttingDown) {
      core->shuttingDown = true;
      nghttp2_submit_goaway(core->session, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(core->session),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
  core->WakeWriter();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (core->closeErr || core->streams.empty()) break;
    }
    if (Clock::now() >= deadline) break;
    // Whichever comes first: a stream ending or the grace running out.
    using namespace asio::experimental::awaitable_operators;
    timer.expires_at(deadline);
    (void)co_await (core->streamsChanged.Wait() ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  core->Shutdown(ErrConnReleased(), kHttp2CloseGrace);
}

void Http2ClientConn::OnUnusable(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->unusableAnnounced) {
      core_->onUnusable.push_back(std::move(fn));
      return;
    }
  }
  asio::post(core_->executor, std::move(fn));
}

const net::Conn& Http2ClientConn::Conn() const {
  return *core_->conn;
}

namespace {

Task<Result<std::unique_ptr<Response>>> StartExchange(std::shared_ptr<Http2ClientConn> self,
                                                      CorePtr core, std::shared_ptr<Request> req) {
  if (!req) co_return Fail("http: nil Request");
  if (!req->Ctx) req->Ctx = context::Background();
  auto fields = RequestFields(*req);
  if (!fields) co_return Fail(fields.error());
  if (auto err = req->Ctx->Err()) co_return Fail(*err);

  auto s = std::make_shared<Stream>();
  s->hasBody = req->Body != nullptr;
  if (s->hasBody) s->source = BodySourceOf(*req->Body);
  s->headRequest = req->Method == "HEAD";
  {
    std::lock_guard lock(core->mu);
    if (core->closeErr) co_return Fail(Error::WithCause(core->closeErr->Text(), ErrNotProcessed()));
    nghttp2_data_provider provider{};
    provider.read_callback = ReadRequestBody;
    int32_t id =
        nghttp2_submit_request(core->session, nullptr, fields->nva.data(), fields->nva.size(),
                               s->hasBody ? &provider : nullptr, nullptr);
    if (id < 0) co_return Fail(Errorf("http2: {}", nghttp2_strerror(id)));
    s->id = id;
    core->streams.emplace(id, s);
    core->lastActive = Clock::now();
  }
  if (req->Trace && req->Trace->GotConn) {
    // The hook runs where the connection lives.
    auto trace = req->Trace;
    asio::post(core->executor, [trace, core] {
      trace->GotConn({core->conn.get(), true, core->conn->LocalAddr(), core->conn->RemoteAddr()});
    });
  }
  if (s->source) {
    // Each write (or the body's end) wakes a stream that waits for its body, and the writer.
    std::weak_ptr<Core> weakCore = core;
    std::weak_ptr<Stream> weakStream = s;
    s->source->Attach([weakCore, weakStream] {
      auto c = weakCore.lock();
      auto st = weakStream.lock();
      if (!c || !st) return;
      {
        std::lock_guard lock(c->mu);
        if (!st->deferred || st->closed || c->closeErr) return;
        st->deferred = false;
        nghttp2_session_resume_data(c->session, st->id);
        // The frames are made here, from the writer's buffer, so that the write returns at once
        // (when the window allows) instead of after a turn of the connection's writer.
        (void)h2::GatherLocked(*c);
      }
      c->WakeWriter();
    });
    s->sourceBody = std::move(req->Body);
  } else if (s->hasBody) {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, PumpBody(core, s, std::move(req->Body), req->ContentLength));
  }
  core->WakeWriter();

  std::weak_ptr<Core> weakCore = core;
  std::weak_ptr<Stream> weakStream = s;
  auto ctx = req->Ctx;
  auto stopWatch = context::AfterFunc(ctx, [weakCore, weakStream, ctx] {
    auto c = weakCore.lock();
    auto st = weakStream.lock();
    if (!c || !st) return;
    {
      std::lock_guard lock(c->mu);
      if (st->closed || (st->endStream && st->headersDone)) return;
      if (!st->err) st->err = ctx->Err().value_or(context::ErrCanceled());
      if (!c->closeErr) {
        nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      }
      st->wake.Notify();
      st->bodyRoom.Notify();
    }
    c->WakeWriter();
  });

  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (s->headersDone) break;
      if (s->err) {
        Error err = *s->err;
        stopWatch();
        co_return Fail(err);
      }
    }
    co_await s->wake.Wait();
  }

  auto resp = std::make_unique<Response>();
  bool bodyDone;
  Header trailer;
  {
    std::lock_guard lock(core->mu);
    resp->StatusCode = s->status;
    resp->Status = std::to_string(s->status);
    resp->Header = s->header;
    bodyDone = s->endStream && s->data.Empty();
    if (bodyDone) trailer = s->trailer;
  }
  resp->Proto = "HTTP/2.0";
  resp->ProtoMajor = 2;
  resp->ProtoMinor = 0;
  if (std::string length = resp->Header.Get("Content-Length"); !length.empty()) {
    int64_t value = 0;
    bool ok = true;
    for (char c : length) {
      if (c < '0' || c > '9') ok = false;
      value = value * 10 + (c - '0');
    }
    if (ok) resp->ContentLength = value;
  }
  resp->Request = req;
  if (bodyDone || s->headRequest) {
    stopWatch();
    resp->Body = EmptyBody(std::move(trailer));
    if (!bodyDone) {
      std::lock_guard lock(core->mu);
      if (!s->closed && !core->closeErr) {
        nghttp2_submit_rst_stream(core->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      }
      core->WakeWriter();
    }
  } else {
    resp->Body = std::make_unique<H2Body>(self, core, s, std::move(stopWatch));
  }
  co_return std::move(resp);
}

}  // namespace

Task<Result<std::unique_ptr<Response>>> Http2ClientConn::RoundTrip(std::shared_ptr<Request> req) {
  return StartExchange(shared_from_this(), core_, std::move(req));
}

// ---------------------------------------------------------------- transport

struct Http2Transport::Impl : std::enable_shared_from_this<Http2Transport::Impl> {
  Http2TransportOptions options;
  Http2ClientConnPool pool;
  std::mutex tlsMu;  // guards tlsContexts
  std::map<std::string, std::shared_ptr<const tls::TlsContext>> tlsContexts;
  // One dial per address at a time: requests that find no connection while one is being made
  // wait for it rather than each making their own.
  std::mutex dialMu;  // guards dialing; held only to look up, add or remove
  std::unordered_map<std::string, std::shared_ptr<deadline::Signal>> dialing;

  // The dial in flight for `key`, and whether the caller is the one to make it.
  std::pair<std::shared_ptr<deadline::Signal>, bool> JoinDial(const std::string& key) {
    std::lock_guard lock(dialMu);
    auto [it, made] = dialing.try_emplace(key);
    if (made) it->second = std::make_shared<deadline::Signal>();
    return {it->second, made};
  }
  void EndDial(const std::string& key, const std::shared_ptr<deadline::Signal>& call) {
    {
      std::lock_guard lock(dialMu);
      if (auto it = dialing.find(key); it != dialing.end() && it->second == call) {
        dialing.erase(it);
      }
    }
    call->Close();
  }

  std::shared_ptr<Http2ClientConn> Pick(const std::string& key) {
    std::lock_guard lock(pool.Mutex());
    auto it = pool.Conns().find(key);
    if (it == pool.Conns().end()) return nullptr;
    for (auto& cc : it->second) {
      if (cc->CanTakeNewRequest()) return cc;
    }
    return nullptr;
  }

  void Add(const std::string& key, const std::shared_ptr<Http2ClientConn>& cc) {
    {
      std::lock_guard lock(pool.Mutex());
      pool.Conns()[key].push_back(cc);
      pool.Keys()[cc.get()].push_back(key);
    }
    std::weak_ptr<Impl> weakSelf = shared_from_this();
    std::weak_ptr<Http2ClientConn> weakConn = cc;
    cc->OnUnusable([weakSelf, weakConn] {
      auto self = weakSelf.lock();
      auto conn = weakConn.lock();
      if (self && conn) self->Remove(conn.get());
    });
  }

  void Remove(const Http2ClientConn* cc) {
    std::shared_ptr<Http2ClientConn> last;  // released after the lock
    std::lock_guard lock(pool.Mutex());
    auto keys = pool.Keys().find(cc);
    if (keys == pool.Keys().end()) return;
    for (const auto& key : keys->second) {
      auto it = pool.Conns().find(key);
      if (it == pool.Conns().end()) continue;
      auto& list = it->second;
      for (auto pos = list.begin(); pos != list.end(); ++pos) {
        if (pos->get() == cc) {
          last = std::move(*pos);
          list.erase(pos);
          break;
        }
      }
      if (list.empty()) pool.Conns().erase(it);
    }
    pool.Keys().erase(keys);
    // `last` may be the final owner; its destructor only posts work, so it may run here.
  }

  Result<std::shared_ptr<const tls::TlsContext>> TlsContextFor(const std::string& host) {
    std::lock_guard lock(tlsMu);
    if (auto it = tlsContexts.find(host); it != tlsContexts.end()) return it->second;
    auto settings = options.TLSClientConfig
                        ? std::make_shared<tls::TlsSettings>(*options.TLSClientConfig)
                        : std::make_shared<tls::TlsSettings>();
    if (settings->ServerName.empty()) settings->ServerName = host;
    settings->NextProtos = {"h2"};
    auto ctx = tls::TlsContext::NewClient(std::move(settings));
    if (!ctx) return Fail(ctx.error());
    tlsContexts.emplace(host, *ctx);
    return *ctx;
  }

  Task<Result<std::unique_ptr<net::Conn>>> DialStream(std::string scheme, std::string host,
                                                      std::string address,
                                                      context::ContextPtr ctx) {
    if (options.DialTLS) co_return co_await options.DialTLS(ctx, "tcp", address);
    auto dial = options.Dial ? options.Dial : DialFunc(DirectDial);
    auto raw = co_await dial(ctx, "tcp", address);
    if (!raw) co_return raw;
    if (scheme == "http") co_return raw;
    auto tlsCtx = TlsContextFor(host);
    if (!tlsCtx) co_return Fail(tlsCtx.error());
    auto secured = tls::TlsConn::Client(std::move(*raw), *tlsCtx);
    if (!secured) co_return Fail(secured.error());
    auto hs = co_await RunWithContextClose(ctx, **secured);
    if (!hs) co_return Fail(hs.error());
    std::string proto = (*secured)->NegotiatedProtocol();
    if (proto != "h2") {
      co_return Fail(Errorf("http2: unexpected ALPN protocol \"{}\"; want \"h2\"", proto));
    }
    co_return std::unique_ptr<net::Conn>(std::move(*secured));
  }

  Task<Result<std::shared_ptr<Http2ClientConn>>> Connect(std::string scheme, std::string host,
                                                         std::string address,
                                                         context::ContextPtr ctx) {
    auto stream =
        co_await DialStream(std::move(scheme), std::move(host), std::move(address), std::move(ctx));
    if (!stream) co_return Fail(stream.error());
    Http2ClientConn::Options connOptions;
    connOptions.IdleTimeout = options.IdleConnTimeout;
    connOptions.ReadIdleTimeout = options.ReadIdleTimeout;
    connOptions.PingTimeout = options.PingTimeout;
    co_return co_await Http2ClientConn::New(std::move(*stream), connOptions);
  }

  // The handshake, ended early (by closing the connection) when the context ends.
  static Task<Status> RunWithContextClose(context::ContextPtr ctx, tls::TlsConn& conn) {
    auto executor = co_await asio::this_coro::executor;
    struct Watch {
      tls::TlsConn* conn;
      bool over = false;
      bool closed = false;
    };
    auto watch = std::make_shared<Watch>(Watch{&conn});
    auto stop = context::AfterFunc(ctx, [watch, executor] {
      asio::post(executor, [watch] {
        if (watch->over) return;
        watch->closed = true;
        (void)watch->conn->Close();
      });
    });
    auto hs = co_await conn.Handshake();
    watch->over = true;
    stop();
    if (!hs && watch->closed) co_return Fail(ctx->Err().value_or(context::ErrCanceled()));
    co_return hs;
  }

  void CloseAll(const Error& err, bool idleOnly) {
    std::vector<std::shared_ptr<Http2ClientConn>> closing;
    {
      std::lock_guard lock(pool.Mutex());
      for (auto it = pool.Conns().begin(); it != pool.Conns().end();) {
        auto& list = it->second;
        for (auto pos = list.begin(); pos != list.end();) {
          if (!idleOnly || (*pos)->ActiveStreams() == 0) {
            closing.push_back(*pos);
            pool.Keys().erase(pos->get());
            pos = list.erase(pos);
          } else {
            ++pos;
          }
        }
        it = list.empty() ? pool.Conns().erase(it) : std::next(it);
      }
    }
    for (auto& cc : closing) cc->Close(err);
  }
};

Http2Transport::Http2Transport(Http2TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Http2Transport::~Http2Transport() {
  impl_->CloseAll(ErrClientConnForceClosed(), false);
}

void Http2Transport::CloseIdleConnections() {
  impl_->CloseAll(ErrIdleClosed(), true);
}

Http2ClientConnPool& Http2Transport::ConnPool() {
  return impl_->pool;
}

Task<Result<std::unique_ptr<Response>>> Http2Transport::RoundTrip(std::shared_ptr<Request> req) {
  auto impl = impl_;
  if (!req) co_return Fail("http: nil Request");
  if (!req->Ctx) req->Ctx = context::Background();
  const Url& url = req->URL;
  if (url.Scheme != "https" && url.Scheme != "http") {
    co_return Fail(Errorf("unsupported protocol scheme \"{}\"", url.Scheme));
  }
  if (url.Scheme == "http" && !impl->options.AllowHTTP && !impl->options.DialTLS) {
    co_return Fail("http2: unencrypted HTTP/2 not enabled");
  }
  std::string host = url.Hostname();
  if (host.empty()) co_return Fail("http: no Host in request URL");
  std::string port = url.Port();
  if (port.empty()) port = url.Scheme == "https" ? "443" : "80";
  std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  const bool bodyReplayable = !req->Body || req->GetBody;
  const bool idempotent = req->Method == "GET" || req->Method == "HEAD" ||
                          req->Method == "OPTIONS" || req->Method == "TRACE" ||
                          req->Header.Has("Idempotency-Key");

  for (int attempt = 1;; ++attempt) {
    if (auto err = req->Ctx->Err()) co_return Fail(*err);
    auto cc = impl->Pick(address);
    while (!cc) {
      auto [call, leader] = impl->JoinDial(address);
      if (!leader) {
        // Another request is making a connection: take a stream on it (or dial anew when it
        // failed or is full).
        if (auto st = co_await call->Wait(); !st) co_return Fail(st.error());
        if (auto err = req->Ctx->Err()) co_return Fail(*err);
        cc = impl->Pick(address);
        continue;
      }
      // A dial that ended between our look-up and our claim has already pooled its
      // connection (it adds before it lets go of the claim): take that one.
      if ((cc = impl->Pick(address))) {
        impl->EndDial(address, call);
        break;
      }
      auto made = co_await impl->Connect(url.Scheme, host, address, req->Ctx);
      if (made) impl->Add(address, *made);
      impl->EndDial(address, call);
      if (!made) co_return Fail(made.error());
      cc = *made;
    }
    bool hadBody = req->Body != nullptr;
    auto resp = co_await StartExchange(cc, cc->core_, req);
    if (resp || attempt >= kH2MaxAttempts || !bodyReplayable) co_return resp;
    // A request the server never processed (refused, or the connection was going away before
    // it left) may go out again on another connection; one that may have been processed only
    // when repeating it is harmless.
    bool retry = Is(resp.error(), ErrNotProcessed()) ||
                 (idempotent && Is(resp.error(), ErrClientConnLost()));
    if (!retry || req->Ctx->IsDone()) co_return resp;
    if (hadBody) {
      auto body = req->GetBody();
      if (!body) co_return resp;
      req->Body = std::move(*body);
    }
  }
}

}  // namespace tessik::httpclient
