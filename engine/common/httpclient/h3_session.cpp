#include "common/httpclient/h3_session.h"

#include <nghttp3/nghttp3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/httpclient/run_on.h"
#include "common/net/conn.h"

namespace tessik::httpclient::h3 {

const Error& ErrSessionClosed() {
  static const Error& e = *new Error(Error::Sentinel("http3: connection closed"));
  return e;
}

std::string H3Stream::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

namespace {

std::string_view View(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// The fields as nghttp3 takes them; they point into `fields`.
std::vector<nghttp3_nv> NameValues(const Fields& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.namelen = name.size();
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  return nva;
}

Error StreamError(uint64_t code) {
  if (code == kNoError) return Error::New("http3: stream ended before its body was complete");
  return Error::WithCause(fmt::format("http3: stream reset with code {:#x}", code),
                          quic::ErrStreamReset());
}

}  // namespace

// The nghttp3 callbacks: each finds the session in the connection's user data and the stream
// by its id (the library knows a peer's stream before we could give it user data).
struct H3Session::Callbacks {
  static H3Session& Self(void* user) { return *static_cast<H3Session*>(user); }

  static int AckedData(nghttp3_conn*, int64_t id, uint64_t n, void* user, void*) {
    H3Stream* s = Self(user).Find(id);
    if (s == nullptr) return 0;
    s->handed -= n;
    s->queued -= n;
    while (n > 0 && !s->out.empty()) {
      size_t left = s->out.front().size() - s->outFrontOffset;
      if (n < left) {
        s->outFrontOffset += n;
        break;
      }
      n -= left;
      s->out.pop_front();
      s->outFrontOffset = 0;
    }
    s->sendWake.Notify();
    return 0;
  }

  static int StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    Self(user).Finish(id, code);
    return 0;
  }

  static int RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* user, void*) {
    H3Stream* s = Self(user).Find(id);
    if (s == nullptr) return 0;
    s->body.append(reinterpret_cast<const char*>(data), n);
    s->recvWake.Notify();
    return 0;
  }

  static int DeferredConsume(nghttp3_conn*, int64_t, size_t, void*, void*) { return 0; }

  static int BeginTrailers(nghttp3_conn*, int64_t id, void* user, void*) {
    if (H3Stream* s = Self(user).Find(id)) s->inTrailer = true;
    return 0;
  }

  static int RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
    H3Stream* s = Self(user).Find(id);
    if (s == nullptr) return 0;
    (s->inTrailer ? s->trailer : s->fields).emplace_back(View(name), View(value));
    return 0;
  }

  static int EndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
    auto& self = Self(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto s = it->second;
    if (!self.options_.server) {
      // Interim responses (1xx) are skipped: the final one follows on the same stream.
      std::string status = s->Field(":status");
      if (status.size() == 3 && status[0] == '1') {
        s->fields.clear();
        return 0;
      }
    }
    s->headersDone = true;
    s->recvWake.Notify();
    if (self.options_.server && self.options_.onRequest) {
      self.options_.onRequest(self.shared_from_this(), s);
    }
    return 0;
  }

  static int EndTrailers(nghttp3_conn*, int64_t id, int, void* user, void*) {
    if (H3Stream* s = Self(user).Find(id)) s->recvWake.Notify();
    return 0;
  }

  static int StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto& self = Self(user);
    if (auto it = self.quicStreams_.find(id); it != self.quicStreams_.end()) {
      it->second->CancelRead(code);
    }
    return 0;
  }

  static int ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto& self = Self(user);
    if (auto it = self.quicStreams_.find(id); it != self.quicStreams_.end()) {
      it->second->CancelWrite(code);
    }
    return 0;
  }

  static int EndStream(nghttp3_conn*, int64_t id, void* user, void*) {
    if (H3Stream* s = Self(user).Find(id)) {
      s->eof = true;
      s->recvWake.Notify();
    }
    return 0;
  }

  static int Shutdown(nghttp3_conn*, int64_t, void* user) {
    Self(user).goaway_ = true;
    return 0;
  }

  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                uint32_t* flags, void* user, void*) {
    H3Stream* s = Self(user).Find(id);
    if (s == nullptr) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    // Skip what nghttp3 holds already; give it the rest, as far as the vector reaches.
    uint64_t skip = s->outFrontOffset + s->handed;
    size_t n = 0;
    for (auto& chunk : s->out) {
      if (n == veccnt) break;
      if (skip >= chunk.size()) {
        skip -= chunk.size();
        continue;
      }
      vec[n].base = chunk.data() + skip;
      vec[n].len = chunk.size() - skip;
      s->handed += vec[n].len;
      skip = 0;
      ++n;
    }
    bool all = s->handed == s->queued;
    if (all && s->outEof) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

H3Session::H3Session(std::shared_ptr<quic::Connection> conn, Options options,
                     asio::any_io_executor ex)
    : conn_(std::move(conn)), options_(std::move(options)), executor_(std::move(ex)) {}

H3Session::~H3Session() {
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
}

Result<std::shared_ptr<H3Session>> H3Session::Start(std::shared_ptr<quic::Connection> conn,
                                                    Options options) {
  auto executor = conn->Executor();
  std::shared_ptr<H3Session> session(new H3Session(std::move(conn), std::move(options), executor));
  if (auto st = session->Init(); !st) return Fail(st.error());
  return session;
}

Status H3Session::Init() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &Callbacks::AckedData;
  cb.stream_close = &Callbacks::StreamClose;
  cb.recv_data = &Callbacks::RecvData;
  cb.deferred_consume = &Callbacks::DeferredConsume;
  cb.begin_trailers = &Callbacks::BeginTrailers;
  cb.recv_header = &Callbacks::RecvHeader;
  cb.end_headers = &Callbacks::EndHeaders;
  cb.recv_trailer = &Callbacks::RecvHeader;
  cb.end_trailers = &Callbacks::EndTrailers;
  cb.stop_sending = &Callbacks::StopSending;
  cb.end_stream = &Callbacks::EndStream;
  cb.reset_stream = &Callbacks::ResetStream;
  cb.shutdown = &Callbacks::Shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = options_.maxFieldSectionSize;
  int rv = options_.server
               ? nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this)
               : nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
  if (rv != 0) return Fail(fmt::format("http3: {}", nghttp3_strerror(rv)));
  if (options_.server) nghttp3_conn_set_max_client_streams_bidi(h3_, options_.maxIncomingStreams);

  std::shared_ptr<quic::Stream> uni[3];
  for (auto& s : uni) {
    auto opened = conn_->OpenUniStream();
    if (!opened) {
      return Fail(Error::WithCause("http3: opening the control streams: " + opened.error().Text(),
                                   opened.error()));
    }
    s = std::move(*opened);
    quicStreams_.emplace(static_cast<int64_t>(s->StreamId()), s);
  }
  auto id = [&uni](int i) { return static_cast<int64_t>(uni[i]->StreamId()); };
  if ((rv = nghttp3_conn_bind_control_stream(h3_, id(0))) != 0 ||
      (rv = nghttp3_conn_bind_qpack_streams(h3_, id(1), id(2))) != 0) {
    return Fail(fmt::format("http3: {}", nghttp3_strerror(rv)));
  }
  auto self = shared_from_this();
  Spawn(executor_, [self]() { return self->WriteLoop(); });
  Spawn(executor_, [self]() { return self->AcceptUni(); });
  if (options_.server) Spawn(executor_, [self]() { return self->AcceptBidi(); });
  Spawn(executor_, [self]() { return self->WatchEnd(); });
  return {};
}

H3Stream* H3Session::Find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H3Session::Register(std::shared_ptr<quic::Stream> q, std::shared_ptr<H3Stream> s) {
  s->id = static_cast<int64_t>(q->StreamId());
  s->quic = q;
  if (options_.server) {
    // A client that stops reading the response has given the request up, also when the server
    // has nothing to send it. The QUIC layer calls this while it handles the frame: the abort
    // comes after.
    std::weak_ptr<H3Session> weak = weak_from_this();
    q->OnPeerStop([weak, id = s->id] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->executor_, [self, id] {
        if (H3Stream* stream = self->Find(id)) self->AbortStream(*stream, kRequestCancelled);
      });
    });
  }
  quicStreams_.emplace(s->id, std::move(q));
  streams_.emplace(s->id, std::move(s));
  ++requests_;
}

void H3Session::StartReader(int64_t id, std::shared_ptr<quic::Stream> q,
                            std::vector<uint8_t> first) {
  auto self = shared_from_this();
  Spawn(executor_, [self, id, q, first = std::move(first)]() mutable {
    return self->ReadLoop(id, std::move(q), std::move(first));
  });
}

Task<void> H3Session::ReadLoop(int64_t id, std::shared_ptr<quic::Stream> q,
                               std::vector<uint8_t> first) {
  auto self = shared_from_this();
  if (!first.empty()) {
    auto rv = nghttp3_conn_read_stream(h3_, id, first.data(), first.size(), 0);
    if (rv < 0) co_return Fatal(static_cast<int>(rv));
    Wake();
  }
  std::vector<uint8_t> buffer(32 * 1024);
  while (!closed_) {
    if (auto it = streams_.find(id); it != streams_.end()) {
      auto s = it->second;
      if (s->Buffered() >= kMaxBufferedBody && !s->closed) {
        co_await s->drained.Wait();
        continue;
      }
    }
    auto n = co_await q->Read(buffer);
    if (closed_) co_return;
    if (!n) {
      // The connection's end fails every stream with the connection's own error.
      if (conn_->Closed()) co_return EndWithConnection();
      if (Is(n.error(), ErrEOF())) {
        auto rv = nghttp3_conn_read_stream(h3_, id, nullptr, 0, 1);
        if (rv < 0) co_return Fatal(static_cast<int>(rv));
        Wake();
        StreamReadEnded(id, true, 0);
      } else {
        StreamReadEnded(id, false, quic::StreamErrorCodeOf(n.error()).value_or(kRequestCancelled));
      }
      co_return;
    }
    auto rv = nghttp3_conn_read_stream(h3_, id, buffer.data(), *n, 0);
    if (rv < 0) co_return Fatal(static_cast<int>(rv));
    Wake();
  }
}

void H3Session::StreamReadEnded(int64_t id, bool clean, uint64_t code) {
  H3Stream* s = Find(id);
  // We stopped reading it ourselves (StopReading).
  if (s != nullptr && s->readDone) return;
  if (s == nullptr) {
    if (clean) return;
    // A unidirectional stream of the peer broke off: nghttp3 decides whether it mattered (a
    // control or QPACK stream closes the connection).
    int rv = nghttp3_conn_close_stream(h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) Fatal(rv);
    quicStreams_.erase(id);
    return;
  }
  if (!clean) {
    if (!s->error) s->error = StreamError(code);
    AbortStream(*s, code);
    return;
  }
  s->readDone = true;
  MaybeCloseStream(*s);
}

void H3Session::MaybeCloseStream(H3Stream& s) {
  if (s.closed || !s.readDone || !s.writeDone) return;
  int64_t id = s.id;
  (void)nghttp3_conn_close_stream(h3_, id, kNoError);
  Finish(id, kNoError);
}

void H3Session::StopReading(H3Stream& s) {
  if (s.closed || s.readDone) return;
  s.readDone = true;
  if (!s.eof) {
    if (s.quic) s.quic->CancelRead(kNoError);
    (void)nghttp3_conn_shutdown_stream_read(h3_, s.id);
  }
  MaybeCloseStream(s);
}

void H3Session::AbortStream(H3Stream& s, uint64_t code) {
  if (s.closed) return;
  int64_t id = s.id;
  if (s.quic) {
    if (!s.writeDone) s.quic->CancelWrite(code);
    if (!s.readDone) s.quic->CancelRead(code);
  }
  (void)nghttp3_conn_close_stream(h3_, id, code);
  Finish(id, code);
}

void H3Session::Finish(int64_t id, uint64_t code) {
  auto quicIt = quicStreams_.find(id);
  std::shared_ptr<quic::Stream> q;
  if (quicIt != quicStreams_.end()) {
    q = std::move(quicIt->second);
    quicStreams_.erase(quicIt);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = std::move(it->second);
  streams_.erase(it);
  if (--requests_ == 0 && closeWhenIdle_) {
    // Often inside an nghttp3 callback: the close runs once that has returned.
    auto self = shared_from_this();
    asio::post(executor_, [self] { self->Close(); });
  }
  s->closed = true;
  if (!s->eof && !s->error) s->error = StreamError(code);
  s->quic.reset();
  s->recvWake.Notify();
  s->sendWake.Notify();
  s->drained.Notify();
  if (auto fn = std::exchange(s->onClosed, nullptr)) fn();
}

Task<void> H3Session::AcceptUni() {
  auto self = shared_from_this();
  while (!closed_) {
    auto s = co_await conn_->AcceptUniStream();
    if (!s || closed_) co_return;
    std::shared_ptr<quic::Stream> q = std::move(*s);
    int64_t id = static_cast<int64_t>(q->StreamId());
    quicStreams_.emplace(id, q);
    StartReader(id, std::move(q), {});
  }
}

namespace {

// The first varint of `bytes`: its value and length, or none when more bytes are needed.
std::optional<std::pair<uint64_t, size_t>> FirstVarint(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  size_t len = size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < len) return std::nullopt;
  uint64_t v = bytes[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | bytes[i];
  return std::pair{v, len};
}

}  // namespace

Task<void> H3Session::AcceptBidi() {
  auto self = shared_from_this();
  while (!closed_) {
    auto accepted = co_await conn_->AcceptStream();
    if (!accepted || closed_) co_return;
    std::shared_ptr<quic::Stream> q = std::move(*accepted);
    if (!options_.hijack) {
      Register(q, std::make_shared<H3Stream>());
      int64_t id = static_cast<int64_t>(q->StreamId());
      StartReader(id, std::move(q), {});
      continue;
    }
    // The hook looks at the stream's first varint; the accept loop does not wait for it.
    Spawn(executor_, [self, q]() mutable -> Task<void> {
      std::vector<uint8_t> first;
      std::vector<uint8_t> buffer(4096);
      std::optional<std::pair<uint64_t, size_t>> type;
      while (!(type = FirstVarint(first))) {
        auto n = co_await q->Read(buffer);
        if (!n || self->closed_) {
          q->CancelWrite(kRequestIncomplete);
          co_return;
        }
        first.insert(first.end(), buffer.begin(), buffer.begin() + *n);
      }
      auto rest = std::span<const uint8_t>(first).subspan(type->second);
      if (self->options_.hijack(type->first, q, rest)) co_return;
      int64_t id = static_cast<int64_t>(q->StreamId());
      self->Register(q, std::make_shared<H3Stream>());
      self->StartReader(id, std::move(q), std::move(first));
    });
  }
}

Task<void> H3Session::WatchEnd() {
  auto self = shared_from_this();
  quic::CloseInfo info = co_await conn_->Done();
  (void)info;
  EndWithConnection();
}

void H3Session::EndWithConnection() {
  Error err = conn_->CloseError();
  End(Error::WithCause("http3: " + err.Text(), err));
}

void H3Session::End(const Error& err) {
  if (closed_) return;
  closed_ = true;
  endError_ = err;
  auto streams = std::move(streams_);
  streams_.clear();
  quicStreams_.clear();
  requests_ = 0;
  for (auto& [id, s] : streams) {
    s->closed = true;
    if (!s->eof && !s->error) s->error = err;
    s->quic.reset();
    s->recvWake.Notify();
    s->sendWake.Notify();
    s->drained.Notify();
    if (auto fn = std::exchange(s->onClosed, nullptr)) fn();
  }
  Wake();
  auto fns = std::move(onEnd_);
  for (auto& fn : fns) fn();
}

void H3Session::OnEnd(std::function<void()> fn) {
  if (closed_) {
    fn();
    return;
  }
  onEnd_.push_back(std::move(fn));
}

void H3Session::Fatal(int rv) {
  uint64_t code = nghttp3_err_infer_quic_app_error_code(rv);
  (void)conn_->CloseWithError(code, nghttp3_strerror(rv));
  End(Error::WithCause(fmt::format("http3: {}", nghttp3_strerror(rv)), ErrSessionClosed()));
}

void H3Session::Close() {
  if (closed_) return;
  (void)nghttp3_conn_submit_shutdown_notice(h3_);
  (void)nghttp3_conn_shutdown(h3_);
  (void)WriteSome();
  (void)conn_->CloseWithError(kNoError, "");
  End(ErrSessionClosed());
}

void H3Session::CloseWhenIdle() {
  if (requests_ == 0) {
    Close();
    return;
  }
  closeWhenIdle_ = true;
}

Task<void> H3Session::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!WriteSome()) co_return;
    if (closed_) co_return;
    co_await writeWake_.Wait();
  }
}

Task<void> H3Session::AwaitRoom(int64_t id, std::shared_ptr<quic::Stream> q) {
  auto self = shared_from_this();
  (void)co_await q->WaitWritable();
  if (closed_) co_return;
  (void)nghttp3_conn_unblock_stream(h3_, id);
  Wake();
}

bool H3Session::WriteSome() {
  nghttp3_vec vec[16];
  while (!closed_) {
    int64_t id = -1;
    int fin = 0;
    auto n = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, std::size(vec));
    if (n < 0) {
      Fatal(static_cast<int>(n));
      return false;
    }
    if (id < 0) return true;
    auto it = quicStreams_.find(id);
    if (it == quicStreams_.end()) {
      // A stream that ended on our side meanwhile: nothing more goes out on it.
      nghttp3_conn_block_stream(h3_, id);
      continue;
    }
    auto q = it->second;
    size_t total = 0, accepted = 0;
    std::optional<Error> failed;
    for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      auto took = q->TryWrite(std::span<const uint8_t>(vec[i].base, vec[i].len));
      if (!took) {
        failed = took.error();
        break;
      }
      accepted += *took;
      if (*took < vec[i].len) break;
    }
    if (failed) {
      if (conn_->Closed()) {
        EndWithConnection();
        return false;
      }
      nghttp3_conn_block_stream(h3_, id);
      if (H3Stream* s = Find(id)) {
        if (!s->error) s->error = *failed;
        AbortStream(*s, quic::StreamErrorCodeOf(*failed).value_or(kRequestCancelled));
      }
      continue;
    }
    if (accepted > 0 || (n == 0 && fin)) {
      if (int rv = nghttp3_conn_add_write_offset(h3_, id, accepted); rv != 0) {
        Fatal(rv);
        return false;
      }
    }
    // Our QUIC stream copied the bytes: nghttp3 may let go of them at once.
    if (accepted > 0) {
      if (int rv = nghttp3_conn_add_ack_offset(h3_, id, accepted); rv != 0) {
        Fatal(rv);
        return false;
      }
    }
    if (accepted < total) {
      nghttp3_conn_block_stream(h3_, id);
      auto self = shared_from_this();
      Spawn(executor_, [self, id, q]() { return self->AwaitRoom(id, q); });
      continue;
    }
    if (fin) {
      (void)q->CloseWrite();
      if (H3Stream* s = Find(id)) {
        s->writeDone = true;
        MaybeCloseStream(*s);
      }
    }
  }
  return false;
}

Result<std::shared_ptr<H3Stream>> H3Session::SubmitRequest(std::unique_ptr<quic::Stream> stream,
                                                           const Fields& fields, bool hasBody) {
  if (!Usable()) return Fail(endError_.value_or(ErrSessionClosed()));
  std::shared_ptr<quic::Stream> q = std::move(stream);
  auto s = std::make_shared<H3Stream>();
  s->hasBody = hasBody;
  Register(q, s);
  auto nva = NameValues(fields);
  nghttp3_data_reader reader{&Callbacks::ReadData};
  int rv = nghttp3_conn_submit_request(h3_, s->id, nva.data(), nva.size(),
                                       hasBody ? &reader : nullptr, nullptr);
  if (rv != 0) {
    AbortStream(*s, kInternalError);
    return Fail(fmt::format("http3: {}", nghttp3_strerror(rv)));
  }
  StartReader(s->id, q, {});
  Wake();
  return s;
}

Status H3Session::SubmitResponse(H3Stream& s, const Fields& fields, bool hasBody) {
  if (s.closed) return Fail(s.error.value_or(ErrSessionClosed()));
  s.hasBody = hasBody;
  auto nva = NameValues(fields);
  nghttp3_data_reader reader{&Callbacks::ReadData};
  int rv =
      nghttp3_conn_submit_response(h3_, s.id, nva.data(), nva.size(), hasBody ? &reader : nullptr);
  if (rv != 0) return Fail(fmt::format("http3: {}", nghttp3_strerror(rv)));
  Wake();
  return {};
}

void H3Session::QueueBody(H3Stream& s, std::vector<uint8_t> bytes) {
  if (s.closed || bytes.empty()) return;
  s.queued += bytes.size();
  s.out.push_back(std::move(bytes));
  if (s.deferred) {
    s.deferred = false;
    (void)nghttp3_conn_resume_stream(h3_, s.id);
  }
  Wake();
}

void H3Session::EndBody(H3Stream& s) {
  if (s.closed || s.outEof) return;
  s.outEof = true;
  if (s.deferred) {
    s.deferred = false;
    (void)nghttp3_conn_resume_stream(h3_, s.id);
  }
  Wake();
}

void H3Session::Consumed(H3Stream& s, size_t n) {
  s.bodyStart += n;
  if (s.bodyStart == s.body.size()) {
    s.body.clear();
    s.bodyStart = 0;
  } else if (s.bodyStart > 64 * 1024 && s.bodyStart * 2 > s.body.size()) {
    s.body.erase(0, s.bodyStart);
    s.bodyStart = 0;
  }
  if (s.Buffered() < kMaxBufferedBody) s.drained.Notify();
}

Task<Result<bool>> WaitRecv(std::shared_ptr<H3Stream> s) {
  co_await s->recvWake.Wait();
  co_return true;
}

Task<Result<bool>> WaitSend(std::shared_ptr<H3Stream> s) {
  co_await s->sendWake.Wait();
  co_return true;
}

Error StreamFailure(const H3Stream& s) {
  return s.error.value_or(ErrSessionClosed());
}

namespace {

// A response body read from the stream's received DATA, on the connection's worker.
class H3Body final : public Body {
 public:
  H3Body(std::shared_ptr<H3Session> session, std::shared_ptr<H3Stream> s, context::ContextPtr ctx,
         bool request)
      : session_(std::move(session)), s_(std::move(s)), ctx_(std::move(ctx)), request_(request) {}
  ~H3Body() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto session = session_;
    auto s = s_;
    bool request = request_;
    Spawn(session->Executor(), [session, s, request]() -> Task<void> {
      // A server done with a request body it did not read asks the client to stop sending
      // it; its response still goes out whole (RFC 9114, 4.1). A client that leaves a
      // response unread cancels the request.
      if (request) {
        session->StopReading(*s);
      } else if (!s->closed && !(s->eof && s->Buffered() == 0)) {
        session->AbortStream(*s, kRequestCancelled);
      }
      co_return;
    });
  }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (closed_) co_return Fail("http: read on closed response body");
    auto got = co_await detail::RunOn(session_->Executor(), ReadOn(buffer));
    if (!got && Is(got.error(), ErrEOF())) trailer_ = trailerSeen_;
    co_return got;
  }

 private:
  Task<Result<size_t>> ReadOn(std::span<uint8_t> buffer) {
    auto s = s_;
    auto session = session_;
    while (true) {
      if (s->Buffered() > 0) {
        size_t n = std::min(buffer.size(), s->Buffered());
        std::memcpy(buffer.data(), s->body.data() + s->bodyStart, n);
        session->Consumed(*s, n);
        co_return n;
      }
      if (s->eof) {
        for (const auto& [name, value] : s->trailer) trailerSeen_.Add(name, value);
        co_return Fail(ErrEOF());
      }
      if (s->closed) co_return Fail(StreamFailure(*s));
      auto woke = co_await context::RunWithContext(ctx_, WaitRecv(s));
      if (!woke) {
        session->AbortStream(*s, kRequestCancelled);
        co_return Fail(woke.error());
      }
    }
  }

  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3Stream> s_;
  context::ContextPtr ctx_;
  Header trailerSeen_;
  bool request_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Body> NewBody(std::shared_ptr<H3Session> session, std::shared_ptr<H3Stream> s,
                              context::ContextPtr ctx, bool request) {
  return std::make_unique<H3Body>(std::move(session), std::move(s), std::move(ctx), request);
}

}  // namespace tessik::httpclient::h3
