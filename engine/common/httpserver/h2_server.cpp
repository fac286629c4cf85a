// The HTTP/2 server session on nghttp2 over any stream connection.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "common/httpclient/h2_lent_buffer.h"
#include "common/httpclient/h2_received.h"
#include "common/httpclient/h2_writer.h"
#include "common/httpserver/server.h"
#include "common/sync/latch.h"
#include "common/sync/wakeup.h"
#include "component/tls/tls_conn.h"

namespace tessik::httpserver::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 1 << 30;
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr size_t kReadChunk = 32 * 1024;
// The largest DATA frame sent, when the client takes it: a relay's whole block (32 KiB) goes
// out as one frame from where it lies (h2::PlacedFrames).
constexpr size_t kMaxDataFrame = 64 * 1024;
// Response bytes a handler may queue ahead of what the connection has sent.
constexpr size_t kOutAhead = 128 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(1);
// How long a client may go on sending a request whose response is complete.
constexpr auto kUploadGrace = std::chrono::seconds(1);

using Signal = sync::Wakeup;

const Error& ErrBodyClosed() {
  static const Error& e = *new Error(Error::New("http2: request body closed by handler"));
  return e;
}

const Error& ErrConnGone() {
  static const Error& e = *new Error(Error::New("http2: client connection lost"));
  return e;
}

Error StreamError(int32_t id, uint32_t code) {
  return Errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
}

bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One request and its response. Guarded by the core's mutex.
struct Stream {
  int32_t id = 0;
  // Request header.
  std::string method, path, authority, scheme;
  httpclient::Header header;
  size_t headerBytes = 0;
  bool started = false;
  // Request body.
  h2::Received in;  // what the lent buffer did not take
  bool inEnd = false;
  bool bodyClosed = false;
  std::optional<Error> inErr;
  Signal inWake;
  h2::LentBuffer lent;  // the waiting reader's buffer
  // Response.
  bool headersSent = false;
  bool handlerDone = false;
  // Queued body bytes: a relay's blocks as they came, other writes copied into blocks.
  std::deque<buf::IOBuffer> out;
  size_t outLen = 0;
  bool outEnd = false;
  bool deferred = false;
  std::optional<Error> outErr;
  Signal outRoom;
  bool closed = false;
  // Ends the handler's ClientGone; run on the connection's worker, outside the mutex.
  context::CancelFunc gone;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor ex) : executor(ex), writerSleep(ex), graceTimer(ex) {}
  ~Core() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  asio::any_io_executor executor;
  Handler handler;
  ServerOptions options;
  std::string remoteAddr;
  net::Addr localAddr;
  sync::Latch handlers;  // handler tasks still running

  // Touched only on `executor`.
  std::unique_ptr<net::Conn> conn;
  bool connClosed = false;
  h2::WriterSleep writerSleep;
  asio::steady_timer graceTimer;
  // Touched only by the reading loop and the session callbacks it runs.
  h2::ReadBuffers readBuffers{kReadChunk};

  std::mutex mu;  // guards everything below; never held across a suspension
  nghttp2_session* session = nullptr;
  std::vector<uint8_t> sendBuf;  // the writer's batch
  h2::PlacedFrames placed;       // its DATA frames sent from their blocks
  // Closed once the connection is closing: its idle watcher ends then.
  std::shared_ptr<deadline::Signal> ending = std::make_shared<deadline::Signal>();
  std::map<int32_t, StreamPtr> streams;
  std::vector<StreamPtr> ready;  // requests whose header is complete, not yet started
  std::optional<Error> closeErr;
  Clock::time_point lastActive = Clock::now();

  StreamPtr Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void WakeWriter() { h2::WakeWriterOf(shared_from_this()); }

  // The client of `s` is gone (its stream closed or reset, the connection lost).
  void GoneLocked(Stream& s) {
    if (s.gone) asio::post(executor, std::exchange(s.gone, nullptr));
  }

  void FailStreamsLocked(const Error& err) {
    for (auto& [id, s] : streams) {
      if (!s->inEnd && !s->inErr) s->inErr = err;
      if (!s->outErr) s->outErr = err;
      s->inWake.Notify();
      s->outRoom.Notify();
      GoneLocked(*s);
    }
  }

  // Ends the connection: streams fail now, a GOAWAY goes out, the stream closes after it (or
  // after the grace when the peer does not read).
  void Terminate(const Error& err, uint32_t code) {
    {
      std::lock_guard lock(mu);
      if (closeErr) return;
      closeErr = err;
      FailStreamsLocked(err);
      nghttp2_session_terminate_session(session, code);
    }
    ending->Close();
    auto self = shared_from_this();
    asio::post(executor, [self] {
      if (self->connClosed) return;
      self->graceTimer.expires_after(kCloseGrace);
      self->graceTimer.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->connClosed) return;
        net::Conn* raw = self->conn.get();
        if (auto* secured = dynamic_cast<tls::TlsConn*>(raw)) raw = secured->NetConn();
        (void)raw->Close();
      });
      self->writerSleep.Wake();
    });
  }

  void CloseConn() {
    if (connClosed) return;
    connClosed = true;
    ending->Close();
    graceTimer.cancel();
    (void)conn->Close();
  }
};
using CorePtr = std::shared_ptr<Core>;

// --- nghttp2 callbacks; they run inside mem_recv / mem_send, under the core's mutex.

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  core->streams.emplace(s->id, s);
  core->lastActive = Clock::now();
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s || s->started) return 0;  // trailers of a request are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > core->options.MaxHeaderBytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n == ":scheme") {
    s->scheme = v;
  } else if (!n.starts_with(':')) {
    if (n == "host" && s->authority.empty()) s->authority = v;
    s->header.Add(n, std::string(v));
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->started &&
      frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->started = true;
    core->ready.push_back(s);
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->inEnd = true;
    s->inWake.Notify();
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s || s->bodyClosed || s->handlerDone) {
    // Nobody reads it: give the window back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  size_t taken = s->lent.Fill(data, len);
  // The rest (a tunnel's reader takes a small frame header, then the payload behind it) stays
  // where the connection read it, when it can.
  if (taken < len) s->in.Add(core->readBuffers.Current(), data + taken, len - taken);
  s->inWake.Notify();
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s) return 0;
  s->closed = true;
  if (!s->inEnd && !s->inErr) s->inErr = core->closeErr ? *core->closeErr : StreamError(id, code);
  if (!s->outEnd && !s->outErr) {
    s->outErr = core->closeErr ? *core->closeErr : StreamError(id, code);
  }
  // Unread request bytes no longer count against the connection's window.
  size_t unread = s->in.Size();
  if (unread > 0) nghttp2_session_consume_connection(core->session, unread);
  s->in.Clear();
  s->inWake.Notify();
  s->outRoom.Notify();
  core->GoneLocked(*s);
  core->streams.erase(id);
  core->lastActive = Clock::now();
  return 0;
}

Task<void> ResetUnfinishedUpload(std::weak_ptr<Core> weak, std::shared_ptr<deadline::Signal> ending,
                                 int32_t id) {
  if (!co_await h2::SleepUnlessEnding(std::move(ending), Clock::now() + kUploadGrace)) co_return;
  auto core = weak.lock();
  if (!core) co_return;
  {
    std::lock_guard lock(core->mu);
    StreamPtr s = core->Find(id);
    if (core->closeErr || !s || s->inEnd || s->closed) co_return;
    nghttp2_submit_rst_stream(core->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }
  core->WakeWriter();
}

int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  (void)session;
  StreamPtr s = core->Find(frame->hd.stream_id);
  // The response is complete while the client still sends: it is told to stop unless its
  // request ends within the grace. A reset at once races the rest of a small body already on
  // its way, and some clients then drop the response they had read.
  if (s && !s->inEnd && !s->closed) {
    std::weak_ptr<Core> weak = core->weak_from_this();
    auto ending = core->ending;
    const int32_t id = s->id;
    asio::post(core->executor, [weak, ending, id] {
      if (auto c = weak.lock()) Spawn(c->executor, ResetUnfinishedUpload(weak, ending, id));
    });
  }
  return 0;
}

// A queued block that can go out as a DATA frame of its own: room for the header in front, and
// the whole of it allowed in one frame. Only for a client that takes frames of a whole relay
// block: with smaller frames each block would go out as a copied frame and a placed one, and
// over TLS the two would cost a write each.
bool Placeable(nghttp2_session* session, const buf::IOBuffer& block, size_t length) {
  return block.HeadRoom() >= h2::kFrameHeader && block.Len() <= length &&
         nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) >=
             kMaxDataFrame;
}

// Sizes the next DATA frame; its bytes are copied at most once, when the frame goes into the
// batch (SendResponseData). A frame is the queue's first block when that block can be placed.
ssize_t ReadResponseBody(nghttp2_session* session, int32_t id, uint8_t*, size_t length,
                         uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t have = s->outLen;
  size_t n = std::min(length, have);
  if (!s->out.empty() && Placeable(session, s->out.front(), length)) n = s->out.front().Len();
  if (n == have && s->outEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// A DATA frame of a response: its block taken as it is when the frame is that whole block,
// else copied into the writer's batch straight from the stream's queue.
int SendResponseData(nghttp2_session* session, nghttp2_frame* frame, const uint8_t* framehd,
                     size_t length, nghttp2_data_source*, void* user) {
  auto* core = static_cast<Core*>(user);
  StreamPtr s = core->Find(frame->hd.stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (frame->data.padlen == 0 && !s->out.empty() && s->out.front().Len() == length &&
      Placeable(session, s->out.front(), length)) {
    core->placed.Add(core->sendBuf, framehd, std::move(s->out.front()));
    s->out.pop_front();
    s->outLen -= length;
    s->outRoom.Notify();
    return 0;
  }
  auto fill = [&s](std::vector<uint8_t>& batch, size_t n) {
    while (n > 0 && !s->out.empty()) {
      buf::IOBuffer& block = s->out.front();
      size_t step = std::min(n, block.Len());
      auto from = block.Bytes().first(step);
      batch.insert(batch.end(), from.begin(), from.end());
      block.Advance(step);
      s->outLen -= step;
      n -= step;
      if (block.IsEmpty()) s->out.pop_front();
    }
  };
  bool framed = h2::AppendDataFrame(core->sendBuf, *frame, framehd, length, fill);
  s->outRoom.Notify();
  return framed ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Frames up to what the client takes, at most kMaxDataFrame.
ssize_t DataFrameLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t,
                        uint32_t remoteMaxFrameSize, void*) {
  return static_cast<ssize_t>(std::min<size_t>(remoteMaxFrameSize, kMaxDataFrame));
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
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
    nghttp2_session_callbacks_set_send_data_callback(cbs, SendResponseData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, DataFrameLength);
    return cbs;
  }();
  return callbacks;
}

// --- request body and response writer of one stream

class RequestBody final : public httpclient::Body {
 public:
  RequestBody(CorePtr core, StreamPtr s) : core_(std::move(core)), s_(std::move(s)) {}
  ~RequestBody() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(core_->mu);
      s_->bodyClosed = true;
      size_t unread = s_->in.Size();
      if (unread > 0 && !core_->closeErr) {
        if (!s_->closed) {
          nghttp2_session_consume(core_->session, s_->id, unread);
        } else {
          nghttp2_session_consume_connection(core_->session, unread);
        }
      }
      s_->in.Clear();
      if (!s_->inErr) s_->inErr = ErrBodyClosed();
      // A read waiting elsewhere (the other direction of a relay) ends now, not at the
      // stream's end, which may wait on it.
      s_->inWake.Notify();
    }
    core_->WakeWriter();
  }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    auto core = core_;
    auto s = s_;
    if (closed_) co_return Fail(ErrBodyClosed());
    if (buffer.empty()) co_return size_t{0};
    h2::LoanGuard loan(core->mu, s->lent);
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        size_t n = loan.Reclaim();
        if (n == 0) n = s->in.TakeInto(buffer);
        if (n > 0) {
          if (!core->closeErr) {
            if (!s->closed) {
              nghttp2_session_consume(core->session, s->id, n);
            } else {
              nghttp2_session_consume_connection(core->session, n);
            }
          }
          // Most reads give back too little window for an update: the writer sleeps on.
          if (nghttp2_session_want_write(core->session)) core->WakeWriter();
          co_return n;
        }
        if (s->inEnd) co_return Fail(ErrEOF());
        if (s->inErr) co_return Fail(*s->inErr);
        s->lent.Lend(buffer);
      }
      co_await s->inWake.Wait();
    }
  }

 private:
  CorePtr core_;
  StreamPtr s_;
  bool closed_ = false;
};

struct NvList {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp2_nv> nva;

  void Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
  }
  void Build() {
    nva.clear();
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
  }
};

// A response that ran out of bytes to send is told that there are more (or its end).
void ResumeResponseLocked(Core& core, Stream& s) {
  if (s.deferred && !core.closeErr && !s.closed) {
    s.deferred = false;
    nghttp2_session_resume_data(core.session, s.id);
  }
}

class H2ResponseWriter final : public ResponseWriter,
                               public std::enable_shared_from_this<H2ResponseWriter> {
 public:
  H2ResponseWriter(CorePtr core, StreamPtr s) : core_(std::move(core)), s_(std::move(s)) {}

  httpclient::Header& Header() override { return header_; }

  Task<Status> WriteHeader(int status) override {
    Submit(status);
    co_return Status{};
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto core = core_;
    auto s = s_;
    Submit(200);
    size_t done = 0;
    while (done < bytes.size()) {
      {
        std::lock_guard lock(core->mu);
        if (s->outEnd) co_return Fail(ErrNetClosing());
        if (s->outErr) co_return Fail(*s->outErr);
        if (s->outLen < kOutAhead) {
          size_t n = std::min(bytes.size() - done, kOutAhead - s->outLen);
          QueueCopyLocked(bytes.subspan(done, n));
          done += n;
          ResumeLocked();
          core->WakeWriter();
          continue;
        }
      }
      co_await s->outRoom.Wait();
    }
    co_return bytes.size();
  }

  // The block waits in the stream's queue as it is: the writer copies it into the frames.
  Task<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (!buffer.Managed()) co_return co_await ResponseWriter::WriteBuffer(std::move(buffer));
    auto core = core_;
    auto s = s_;
    Submit(200);
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (s->outEnd) co_return Fail(ErrNetClosing());
        if (s->outErr) co_return Fail(*s->outErr);
        if (buffer.IsEmpty()) co_return Status{};
        if (s->outLen < kOutAhead) {
          s->outLen += buffer.Len();
          s->out.push_back(std::move(buffer));
          ResumeLocked();
          break;
        }
      }
      co_await s->outRoom.Wait();
    }
    core->WakeWriter();
    co_return Status{};
  }

  Task<Status> Flush() override {
    Submit(200);
    co_return Status{};
  }

  std::shared_ptr<ResponseWriter> Shared() override { return shared_from_this(); }

  // After the handler: the response ends (a header first when none went out).
  void Finish() {
    Submit(200);
    {
      std::lock_guard lock(core_->mu);
      s_->handlerDone = true;
      s_->outEnd = true;
      s_->outRoom.Notify();  // a write still waiting for room fails now
      ResumeLocked();
    }
    core_->WakeWriter();
  }

 private:
  void ResumeLocked() { ResumeResponseLocked(*core_, *s_); }

  // Appends a copy of `bytes`, filling the last block's room first.
  void QueueCopyLocked(std::span<const uint8_t> bytes) {
    Stream& s = *s_;
    s.outLen += bytes.size();
    while (!bytes.empty()) {
      if (s.out.empty() || s.out.back().FreeLen() == 0) {
        // Room for a frame header in front: a block that goes out whole is not copied again.
        auto block =
            buf::IOBuffer::New(std::clamp<size_t>(bytes.size() + h2::kFrameHeader, 4096, 32768));
        block.Reset(h2::kFrameHeader);
        s.out.push_back(std::move(block));
      }
      bytes = bytes.subspan(s.out.back().Write(bytes));
    }
  }

  void Submit(int status) {
    if (submitted_) return;
    submitted_ = true;
    NvList nv;
    nv.Add(":status", std::to_string(status));
    for (const auto& [name, values] : header_) {
      std::string lower = Lower(name);
      if (ConnectionSpecific(lower)) continue;
      for (const auto& value : values) nv.Add(lower, value);
    }
    nv.Build();
    {
      std::lock_guard lock(core_->mu);
      if (core_->closeErr || s_->closed) return;
      nghttp2_data_provider provider{};
      provider.read_callback = ReadResponseBody;
      nghttp2_submit_response(core_->session, s_->id, nv.nva.data(), nv.nva.size(), &provider);
      s_->headersSent = true;
    }
    core_->WakeWriter();
  }

  CorePtr core_;
  StreamPtr s_;
  httpclient::Header header_;
  bool submitted_ = false;
};

Task<void> RunHandler(CorePtr core, StreamPtr s) {
  Request request;
  auto [gone, goneCancel] = context::WithCancel(context::Background());
  request.GoneContext = gone;
  {
    std::lock_guard lock(core->mu);
    if (s->closed || core->closeErr) {
      goneCancel();
    } else {
      s->gone = goneCancel;
    }
    request.Method = s->method;
    request.RequestURI = s->path;
    request.Host = s->authority;
    request.Header = std::move(s->header);
  }
  request.Proto = "HTTP/2.0";
  request.ProtoMajor = 2;
  request.ProtoMinor = 0;
  request.RemoteAddr = core->remoteAddr;
  request.LocalAddr = core->localAddr;
  request.Body = std::make_unique<RequestBody>(core, s);
  auto writer = std::make_shared<H2ResponseWriter>(core, s);
  try {
    co_await core->handler(*writer, request);
  } catch (...) {
    // A handler that throws ends its own exchange only.
  }
  request.Body.reset();
  writer->Finish();
  goneCancel();
  core->handlers.CountDown();
}

void StartReady(const CorePtr& core) {
  std::vector<StreamPtr> ready;
  {
    std::lock_guard lock(core->mu);
    ready.swap(core->ready);
  }
  for (auto& s : ready) {
    core->handlers.Add();
    Spawn(core->executor, RunHandler(core, s));
  }
}

Task<void> WriterLoop(CorePtr core) {
  auto lost = [core] { core->Terminate(ErrConnGone(), NGHTTP2_NO_ERROR); };
  co_await h2::WriterLoop(core, std::move(lost));
  core->CloseConn();
}

// Hands `bytes` to the session; `bytes` may be reused when this returns.
Status Feed(Core& core, std::span<const uint8_t> bytes) {
  std::lock_guard lock(core.mu);
  if (core.closeErr) return Status{};
  ssize_t rv = nghttp2_session_mem_recv(core.session, bytes.data(), bytes.size());
  if (rv < 0) return Fail(Errorf("http2: {}", nghttp2_strerror(int(rv))));
  return Status{};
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
    core->Terminate(Error::New("http2: server connection idle"), NGHTTP2_NO_ERROR);
    co_return;
  }
}

}  // namespace

Task<void> ServeHttp2(std::unique_ptr<net::Conn> conn, std::string cached, Handler handler,
                      ServerOptions options, std::unique_ptr<H2cUpgrade> upgrade) {
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(executor);
  core->handler = std::move(handler);
  core->options = options;
  net::Addr remote = conn->RemoteAddr();
  if (remote.IsIp()) core->remoteAddr = remote.String();
  core->localAddr = conn->LocalAddr();
  core->conn = std::move(conn);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the handler took, so a slow reader slows the client down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&core->session, Callbacks(), core.get(), opt);
  nghttp2_option_del(opt);
  if (rv != 0) {
    core->CloseConn();
    co_return;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(options.MaxHeaderBytes)},
  };
  {
    std::lock_guard lock(core->mu);
    if (upgrade) {
      // The request that asked for h2c is stream 1, already half-closed by the client.
      rv = nghttp2_session_upgrade2(
          core->session, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
          upgrade->settings.size(), upgrade->request->Method == "HEAD", nullptr);
      if (rv == 0) {
        auto s = std::make_shared<Stream>();
        s->id = 1;
        s->method = upgrade->request->Method;
        s->path = upgrade->request->RequestURI;
        s->authority = upgrade->request->Host;
        s->header = upgrade->request->Header;
        s->inEnd = true;
        s->started = true;
        core->streams.emplace(1, s);
        core->ready.push_back(s);
      }
    }
    if (rv == 0) {
      nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    }
  }
  if (rv != 0) {
    core->CloseConn();
    co_return;
  }
  Spawn(executor, WriterLoop(core));
  if (options.IdleTimeout > Duration::zero())
    Spawn(executor, IdleWatch(core, core->ending, options.IdleTimeout));

  std::optional<Error> readErr;
  if (!cached.empty()) {
    if (auto st = Feed(*core, {reinterpret_cast<const uint8_t*>(cached.data()), cached.size()});
        !st) {
      readErr = st.error();
    }
  }
  StartReady(core);
  core->WakeWriter();
  while (!readErr) {
    if (core->readBuffers.AllHeld()) co_await asio::post(executor, asio::use_awaitable);
    std::span<uint8_t> buffer = core->readBuffers.Next();
    auto n = co_await core->conn->Read(buffer);
    if (!n) {
      readErr = n.error();
      break;
    }
    auto st = Feed(*core, buffer.first(*n));
    if (!st) readErr = st.error();
    StartReady(core);
    bool done;
    bool wake;
    {
      std::lock_guard lock(core->mu);
      bool reading = nghttp2_session_want_read(core->session);
      done = core->closeErr && !reading;
      // Plain DATA asks nothing of the writer; frames to answer, or the session's end, do.
      wake = core->closeErr || !reading || nghttp2_session_want_write(core->session);
    }
    if (wake) core->WakeWriter();
    if (done) break;
  }
  if (readErr) {
    core->Terminate(Is(*readErr, ErrEOF()) ? ErrConnGone() : *readErr,
                    Is(*readErr, ErrEOF()) ? NGHTTP2_NO_ERROR : NGHTTP2_PROTOCOL_ERROR);
  }
  (void)co_await core->handlers.Wait();
  core->Terminate(ErrConnGone(), NGHTTP2_NO_ERROR);
}

}  // namespace tessik::httpserver::detail
