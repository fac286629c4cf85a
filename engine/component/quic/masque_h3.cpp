#include "component/quic/masque_h3.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstring>

#include "common/sync/channel.h"
#include "component/quic/wire.h"

namespace tessik::quic::h3dg {

namespace {

constexpr uint64_t kControlStreamType = 0x00;
constexpr uint64_t kQpackEncoderStreamType = 0x02;
constexpr uint64_t kQpackDecoderStreamType = 0x03;
// Datagrams of one stream waiting for their reader; more are dropped (they are unreliable).
constexpr size_t kDatagramQueue = 1024;
constexpr size_t kReadChunk = 16 * 1024;

Error QpackError(std::string_view what) {
  return Error::New("qpack: " + std::string(what));
}

// Buffered reads of frames and integers from one stream.
class FrameReader {
 public:
  explicit FrameReader(Stream* stream) : stream_(stream) {}

  size_t Buffered() const { return buf_.size() - pos_; }
  bool AtEnd() const { return eof_ && Buffered() == 0; }

  // At least `n` bytes buffered; false when the stream ended first.
  Task<Result<bool>> Fill(size_t n) {
    while (Buffered() < n) {
      if (eof_) co_return false;
      if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      const size_t old = buf_.size();
      buf_.resize(old + std::max(kReadChunk, n - old));
      auto r = co_await stream_->Read(std::span<uint8_t>(buf_).subspan(old));
      if (!r) {
        buf_.resize(old);
        if (Is(r.error(), ErrEOF())) {
          eof_ = true;
          continue;
        }
        co_return Fail(r.error());
      }
      buf_.resize(old + *r);
    }
    co_return true;
  }

  // A varint; ErrEOF() when the stream ended cleanly before it, "cut short" inside it.
  Task<Result<uint64_t>> Varint() {
    auto first = co_await Fill(1);
    if (!first) co_return Fail(first.error());
    if (!*first) co_return Fail(ErrEOF());
    const size_t n = size_t{1} << (buf_[pos_] >> 6);
    auto all = co_await Fill(n);
    if (!all) co_return Fail(all.error());
    if (!*all) co_return Fail("h3: frame cut short");
    Reader r(std::span<const uint8_t>(buf_).subspan(pos_, n));
    uint64_t v = 0;
    r.Varint(v);
    pos_ += n;
    co_return v;
  }

  // The next `n` bytes (valid until the next call).
  Task<Result<std::span<const uint8_t>>> Take(size_t n) {
    auto all = co_await Fill(n);
    if (!all) co_return Fail(all.error());
    if (!*all) co_return Fail("h3: frame cut short");
    std::span<const uint8_t> out(buf_.data() + pos_, n);
    pos_ += n;
    co_return out;
  }

  Task<Status> Skip(uint64_t n) {
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, kReadChunk));
      auto part = co_await Take(step);
      if (!part) co_return Fail(part.error());
      n -= step;
    }
    co_return Status{};
  }

  // Up to `out.size()` bytes: from the buffer first, else straight from the stream.
  Task<Result<size_t>> ReadInto(std::span<uint8_t> out) {
    if (Buffered() > 0) {
      const size_t n = std::min(out.size(), Buffered());
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    if (eof_) co_return Fail(ErrEOF());
    auto r = co_await stream_->Read(out);
    if (!r && Is(r.error(), ErrEOF())) eof_ = true;
    co_return r;
  }

 private:
  Stream* stream_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

void AppendFrame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Task<Status> WriteAll(Stream& stream, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.Write(bytes);
    if (!n) co_return Fail(n.error());
    bytes = bytes.subspan(*n);
  }
  co_return Status{};
}

using DatagramQueue = sync::Channel<std::vector<uint8_t>>;

}  // namespace

const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<uint64_t> FindSetting(const SettingList& settings, uint64_t id) {
  for (const auto& [k, v] : settings) {
    if (k == id) return v;
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> EncodeFields(const Fields& fields) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* encoder = nullptr;
  // No dynamic table: every field is a static reference or a literal.
  if (nghttp3_qpack_encoder_new(&encoder, 0, mem) != 0) return Fail(QpackError("out of memory"));
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf prefix, rest, enc;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&rest);
  nghttp3_buf_init(&enc);
  const int rv =
      nghttp3_qpack_encoder_encode(encoder, &prefix, &rest, &enc, 0, nva.data(), nva.size());
  std::vector<uint8_t> out;
  if (rv == 0 && nghttp3_buf_len(&enc) == 0) {
    out.insert(out.end(), prefix.pos, prefix.last);
    out.insert(out.end(), rest.pos, rest.last);
  }
  nghttp3_buf_free(&prefix, mem);
  nghttp3_buf_free(&rest, mem);
  nghttp3_buf_free(&enc, mem);
  nghttp3_qpack_encoder_del(encoder);
  if (rv != 0) return Fail(QpackError(nghttp3_strerror(rv)));
  if (out.empty()) return Fail(QpackError("encoder wanted its dynamic table"));
  return out;
}

Result<Fields> DecodeFields(std::span<const uint8_t> section) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* decoder = nullptr;
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_decoder_new(&decoder, 0, 0, mem) != 0) {
    return Fail(QpackError("out of memory"));
  }
  if (nghttp3_qpack_stream_context_new(&sctx, 0, mem) != 0) {
    nghttp3_qpack_decoder_del(decoder);
    return Fail(QpackError("out of memory"));
  }
  Fields out;
  std::optional<Error> err;
  const uint8_t* p = section.data();
  size_t left = section.size();
  bool final = false;
  while (!final && !err) {
    nghttp3_qpack_nv nv{};
    uint8_t flags = 0;
    const nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(decoder, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = QpackError(nghttp3_strerror(static_cast<int>(n)));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      err = QpackError("field section refers to the dynamic table");
    }
    final = (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0;
    if (!final && n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      err = QpackError("field section cut short");
    }
  }
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(decoder);
  if (err) return Fail(*err);
  return out;
}

struct Session::Shared {
  std::optional<SettingList> peerSettings;
  std::optional<Error> failed;
  sync::Channel<bool> settled{0};  // closed once the peer's SETTINGS came or cannot come
  bool controlSeen = false;
  // Datagram queues of the open request streams, by quarter stream id.
  std::map<uint64_t, std::shared_ptr<DatagramQueue>> datagrams;

  void Settle(std::optional<Error> e) {
    if (peerSettings || failed) return;
    failed = std::move(e);
    settled.Close();
  }
};

struct RequestStream::State {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Session::Shared> shared;
  std::unique_ptr<Stream> stream;
  FrameReader reader{nullptr};
  uint64_t bodyLeft = 0;  // bytes of the current DATA frame not yet read
  std::shared_ptr<DatagramQueue> datagrams;
  bool closed = false;
};

RequestStream::RequestStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

RequestStream::~RequestStream() {
  Close();
}

uint64_t RequestStream::StreamId() const {
  return state_->stream->StreamId();
}

const std::shared_ptr<Connection>& RequestStream::Conn() const {
  return state_->conn;
}

Task<Status> RequestStream::WriteHeaders(const Fields& fields) {
  auto section = EncodeFields(fields);
  if (!section) co_return Fail(section.error());
  std::vector<uint8_t> out;
  AppendFrame(out, frame::Headers, *section);
  co_return co_await WriteAll(*state_->stream, out);
}

Task<Result<Fields>> RequestStream::ReadHeaders() {
  auto& r = state_->reader;
  for (;;) {
    auto type = co_await r.Varint();
    if (!type) co_return Fail(type.error());
    auto len = co_await r.Varint();
    if (!len)
      co_return Fail(Is(len.error(), ErrEOF()) ? Error::New("h3: frame cut short") : len.error());
    if (*type == frame::Data) co_return Fail("h3: DATA frame before HEADERS");
    if (*type != frame::Headers) {
      if (auto st = co_await r.Skip(*len); !st) co_return Fail(st.error());
      continue;
    }
    if (*len > kMaxFrameBytes) co_return Fail("h3: field section too large");
    auto payload = co_await r.Take(static_cast<size_t>(*len));
    if (!payload) co_return Fail(payload.error());
    co_return DecodeFields(*payload);
  }
}

Task<Status> RequestStream::WriteData(std::span<const uint8_t> bytes) {
  uint8_t head[16];
  Writer w(head);
  w.Varint(frame::Data);
  w.Varint(bytes.size());
  std::vector<uint8_t> out(head, head + w.Len());
  out.insert(out.end(), bytes.begin(), bytes.end());
  co_return co_await WriteAll(*state_->stream, out);
}

Task<Result<size_t>> RequestStream::ReadBody(std::span<uint8_t> buffer) {
  auto& r = state_->reader;
  if (buffer.empty()) co_return size_t{0};
  while (state_->bodyLeft == 0) {
    auto type = co_await r.Varint();
    if (!type) co_return Fail(type.error());
    auto len = co_await r.Varint();
    if (!len)
      co_return Fail(Is(len.error(), ErrEOF()) ? Error::New("h3: frame cut short") : len.error());
    if (*type == frame::Data) {
      state_->bodyLeft = *len;
      continue;
    }
    // Trailers and frames of unknown types carry no body.
    if (auto st = co_await r.Skip(*len); !st) co_return Fail(st.error());
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), state_->bodyLeft));
  auto n = co_await r.ReadInto(buffer.first(want));
  if (!n) {
    co_return Fail(Is(n.error(), ErrEOF()) ? Error::New("h3: DATA frame cut short") : n.error());
  }
  state_->bodyLeft -= *n;
  co_return *n;
}

Status RequestStream::SendDatagram(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(8 + payload.size());
  AppendVarint(out, StreamId() / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return state_->conn->SendDatagram(out);
}

Task<Result<std::vector<uint8_t>>> RequestStream::ReceiveDatagram() {
  auto queue = state_->datagrams;
  auto d = co_await queue->Receive();
  if (!d) {
    if (auto closed = state_->conn->Closed()) co_return Fail(state_->conn->CloseError());
    co_return Fail(ErrNetClosing());
  }
  co_return std::move(*d);
}

std::optional<std::vector<uint8_t>> RequestStream::TryReceiveDatagram() {
  return state_->datagrams->TryReceive();
}

size_t RequestStream::MaxDatagramPayload() const {
  const size_t max = state_->conn->MaxDatagramPayload();
  const size_t head = VarintSize(StreamId() / 4);
  return max > head ? max - head : 0;
}

Status RequestStream::CloseWrite() {
  return state_->stream->CloseWrite();
}

void RequestStream::Close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->shared->datagrams.erase(StreamId() / 4);
  state_->datagrams->Close();
  (void)state_->stream->Close();
}

Session::Session(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), shared_(std::make_shared<Shared>()) {}

Session::~Session() {
  if (control_) (void)control_->Close();
}

Task<Result<std::shared_ptr<Session>>> Session::Start(std::shared_ptr<Connection> conn,
                                                      SettingList local) {
  std::shared_ptr<Session> s(new Session(std::move(conn)));
  auto control = co_await s->conn_->OpenUniStreamSync();
  if (!control) co_return Fail(Error::Wrap(control.error(), "h3: open control stream"));
  s->control_ = std::move(*control);
  std::vector<uint8_t> payload;
  for (const auto& [id, value] : local) {
    AppendVarint(payload, id);
    AppendVarint(payload, value);
  }
  std::vector<uint8_t> out;
  AppendVarint(out, kControlStreamType);
  AppendFrame(out, frame::Settings, payload);
  if (auto st = co_await WriteAll(*s->control_, out); !st) {
    co_return Fail(Error::Wrap(st.error(), "h3: send SETTINGS"));
  }
  auto executor = s->conn_->Executor();
  Spawn(executor, [conn = s->conn_, shared = s->shared_]() -> Task<void> {
    co_await AcceptUniLoopOf(conn, shared);
  });
  Spawn(executor, [conn = s->conn_, shared = s->shared_]() -> Task<void> {
    co_await DatagramLoopOf(conn, shared);
  });
  co_return s;
}

Task<Result<SettingList>> Session::PeerSettings() {
  auto shared = shared_;
  (void)co_await shared->settled.Receive();
  if (shared->peerSettings) co_return *shared->peerSettings;
  if (shared->failed) co_return Fail(*shared->failed);
  co_return Fail(conn_->CloseError());
}

std::unique_ptr<RequestStream> Session::Wrap(std::unique_ptr<Stream> stream) {
  auto st = std::make_unique<RequestStream::State>();
  st->conn = conn_;
  st->shared = shared_;
  st->stream = std::move(stream);
  st->reader = FrameReader(st->stream.get());
  st->datagrams = std::make_shared<DatagramQueue>(kDatagramQueue);
  shared_->datagrams[st->stream->StreamId() / 4] = st->datagrams;
  return std::unique_ptr<RequestStream>(new RequestStream(std::move(st)));
}

Task<Result<std::unique_ptr<RequestStream>>> Session::OpenRequest() {
  auto stream = co_await conn_->OpenStreamSync();
  if (!stream) co_return Fail(stream.error());
  co_return Wrap(std::move(*stream));
}

Task<Result<std::unique_ptr<RequestStream>>> Session::AcceptRequest() {
  auto stream = co_await conn_->AcceptStream();
  if (!stream) co_return Fail(stream.error());
  co_return Wrap(std::move(*stream));
}

void Session::Close(uint64_t code, std::string_view reason) {
  (void)conn_->CloseWithError(code, reason);
}

namespace {

// The peer's control stream: SETTINGS first, then frames we have no use for.
Task<void> ServeControl(std::shared_ptr<Connection> conn, std::shared_ptr<Session::Shared> shared,
                        FrameReader& r) {
  auto fail = [&](uint64_t code, std::string reason) {
    shared->Settle(Error::New("h3: " + reason));
    (void)conn->CloseWithError(code, reason);
  };
  auto type = co_await r.Varint();
  // Not one conditional expression around the co_await: GCC 12 destroys its result twice.
  Result<uint64_t> len = Fail(ErrEOF());
  if (type) {
    len = co_await r.Varint();
  } else {
    len = Fail(type.error());
  }
  if (!type || !len) {
    if (!conn->Closed()) fail(error::ClosedCriticalStream, "control stream ended");
    co_return;
  }
  if (*type != frame::Settings) {
    fail(error::MissingSettings, "first control frame is not SETTINGS");
    co_return;
  }
  if (*len > kMaxFrameBytes) {
    fail(error::Frame, "SETTINGS frame too large");
    co_return;
  }
  auto payload = co_await r.Take(static_cast<size_t>(*len));
  if (!payload) {
    if (!conn->Closed()) fail(error::ClosedCriticalStream, "control stream ended");
    co_return;
  }
  Reader pr(*payload);
  SettingList settings;
  while (!pr.Empty()) {
    uint64_t id = 0, value = 0;
    if (!pr.Varint(id) || !pr.Varint(value)) {
      fail(error::Frame, "malformed SETTINGS frame");
      co_return;
    }
    settings.emplace_back(id, value);
  }
  if (!shared->failed && !shared->peerSettings) {
    shared->peerSettings = std::move(settings);
    shared->settled.Close();
  }
  for (;;) {
    auto t = co_await r.Varint();
    if (!t) break;
    auto l = co_await r.Varint();
    if (!l) break;
    if (*t == frame::Settings) {
      (void)conn->CloseWithError(error::FrameUnexpected, "second SETTINGS frame");
      co_return;
    }
    if (auto st = co_await r.Skip(*l); !st) break;
  }
  if (!conn->Closed()) {
    (void)conn->CloseWithError(error::ClosedCriticalStream, "control stream ended");
  }
}

Task<void> ServeUni(std::shared_ptr<Connection> conn, std::shared_ptr<Session::Shared> shared,
                    std::unique_ptr<Stream> stream) {
  FrameReader r(stream.get());
  auto type = co_await r.Varint();
  if (!type) co_return;
  if (*type == kControlStreamType) {
    if (shared->controlSeen) {
      (void)conn->CloseWithError(error::StreamCreation, "second control stream");
      co_return;
    }
    shared->controlSeen = true;
    co_await ServeControl(conn, shared, r);
    co_return;
  }
  if (*type == kQpackEncoderStreamType || *type == kQpackDecoderStreamType) {
    // Without a dynamic table there is nothing to learn from them.
    std::vector<uint8_t> sink(kReadChunk);
    while (co_await r.ReadInto(sink)) {
    }
    co_return;
  }
  stream->CancelRead(error::StreamCreation);
}

}  // namespace

Task<void> Session::AcceptUniLoopOf(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<Shared> shared) {
  for (;;) {
    auto stream = co_await conn->AcceptUniStream();
    if (!stream) break;
    Spawn(conn->Executor(), ServeUni(conn, shared, std::move(*stream)));
  }
  shared->Settle(conn->CloseError());
}

Task<void> Session::DatagramLoopOf(std::shared_ptr<Connection> conn,
                                   std::shared_ptr<Shared> shared) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    Reader r(*d);
    uint64_t quarter = 0;
    if (!r.Varint(quarter)) continue;
    auto it = shared->datagrams.find(quarter);
    if (it == shared->datagrams.end()) continue;
    d->erase(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(r.Pos()));
    (void)it->second->TrySend(std::move(*d));
  }
  for (auto& [id, queue] : shared->datagrams) queue->Close();
}

}  // namespace tessik::quic::h3dg
