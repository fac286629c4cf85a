// The gun framing connection and the client side (transports and their pool).

#include "transport/gun/gun.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/httputils/httputils.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/pool/alloc.h"
#include "component/tls/tls_conn.h"
#include "transport/vmess/tls.h"

namespace tessik::gun {

std::string ServicePath(std::string_view serviceName) {
  if (serviceName.starts_with('/')) return std::string(serviceName);
  return "/" + std::string(serviceName) + "/Tun";
}

const Error& ErrInvalidLength() {
  static const Error& e = *new Error(Error::Sentinel("invalid length"));
  return e;
}

namespace {

size_t VarintSize(uint64_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

Task<Result<uint64_t>> ReadUVariant(const std::function<Task<Result<uint8_t>>()>& readByte) {
  uint64_t value = 0;
  for (int shift = 0, i = 0;; shift += 7, ++i) {
    auto byte = co_await readByte();
    if (!byte) co_return Fail(byte.error());
    // The tenth byte may carry only the 64th bit.
    if (i == 9 && *byte > 1) co_return Fail(ErrInvalidLength());
    value |= static_cast<uint64_t>(*byte & 0x7F) << shift;
    if ((*byte & 0x80) == 0) co_return value;
    if (i == 9) co_return Fail(ErrInvalidLength());
  }
}

size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n) {
  size_t v = VarintSize(n);
  uint64_t length = 1 + v + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(length >> 24);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
  out[5] = 0x0A;
  size_t at = 6;
  while (n >= 0x80) {
    out[at++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[at++] = static_cast<uint8_t>(n);
  return at;
}

Task<Status> FrameWriter::WriteParts(std::span<const uint8_t> head,
                                     std::span<const uint8_t> payload) {
  pool::ScopedSlice frame(head.size() + payload.size());
  std::memcpy(frame.data(), head.data(), head.size());
  if (!payload.empty()) std::memcpy(frame.data() + head.size(), payload.data(), payload.size());
  co_return co_await Write(frame.Span());
}

// ---------------------------------------------------------------- Conn

struct Conn::State : std::enable_shared_from_this<Conn::State> {
  asio::any_io_executor executor;
  InitFn init;
  std::unique_ptr<FrameWriter> writer;
  std::shared_ptr<StreamAddrs> addrs = std::make_shared<StreamAddrs>();

  enum class Phase { kIdle, kRunning, kDone } phase = Phase::kIdle;
  deadline::Signal initDone;
  std::optional<Error> initErr;

  BodyPtr reader;
  uint64_t remain = 0;  // payload bytes of the current message not read yet
  // Bytes read ahead while parsing frame headers (a little of the payload may follow them).
  std::array<uint8_t, 64> ahead{};
  size_t aheadPos = 0;
  size_t aheadLen = 0;

  bool closed = false;
  std::function<void()> onClose;
  std::unique_ptr<asio::steady_timer> deadline;

  Status Close() {
    if (closed) return {};
    closed = true;
    std::vector<Error> errors;
    if (auto st = writer->Close(); !st) errors.push_back(st.error());
    if (reader) reader->Close();
    if (deadline) deadline->cancel();
    if (onClose) {
      auto fn = std::move(onClose);
      fn();
    }
    if (auto joined = Error::Join(errors)) return Fail(*joined);
    return {};
  }

  // The init function's one run; later and concurrent callers wait for it.
  static Task<Status> RunInit(std::shared_ptr<State> state) {
    if (state->phase == Phase::kDone) {
      if (state->initErr) co_return Fail(*state->initErr);
      co_return Status{};
    }
    if (state->phase == Phase::kRunning) {
      (void)co_await state->initDone.Wait();
      if (state->initErr) co_return Fail(*state->initErr);
      co_return Status{};
    }
    state->phase = Phase::kRunning;
    auto body = co_await state->init(state->addrs);
    if (!body) {
      state->initErr = body.error();
      (void)state->writer->Close();  // the request body ends
    } else if (state->closed) {
      (*body)->Close();
      state->initErr = ErrNetClosing();
    } else {
      state->reader = std::move(*body);
    }
    state->phase = Phase::kDone;
    state->initDone.Close();
    if (state->initErr) co_return Fail(*state->initErr);
    co_return Status{};
  }

  static Task<Result<uint8_t>> ReadByte(std::shared_ptr<State> state) {
    if (state->aheadPos == state->aheadLen) {
      auto n = co_await state->reader->Read(state->ahead);
      if (!n) co_return Fail(n.error());
      state->aheadPos = 0;
      state->aheadLen = *n;
    }
    co_return state->ahead[state->aheadPos++];
  }
};

Conn::Conn(asio::any_io_executor executor, InitFn init, std::unique_ptr<FrameWriter> writer)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->init = std::move(init);
  state_->writer = std::move(writer);
}

Conn::~Conn() {
  (void)Close();
}

Task<Status> Conn::Init() {
  return State::RunInit(state_);
}

void Conn::StartInit() {
  // The task keeps the state, not the Conn: a Conn closed meanwhile only finds its reader
  // closed on arrival.
  Spawn(state_->executor,
        [state = state_]() -> Task<void> { (void)co_await State::RunInit(state); });
}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> out) {
  auto state = state_;
  if (state->closed) co_return Fail(ErrNetClosing());
  if (auto st = co_await Init(); !st) co_return Fail(st.error());
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (state->remain > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), state->remain));
      size_t ahead = state->aheadLen - state->aheadPos;
      if (ahead > 0) {
        size_t n = std::min(want, ahead);
        std::memcpy(out.data(), state->ahead.data() + state->aheadPos, n);
        state->aheadPos += n;
        state->remain -= n;
        if (n == want) co_return n;
        // The few payload bytes that came with the header are not a read of their own: the
        // rest of the message is on its way (peers send a message whole), so take it too.
        auto more = co_await state->reader->Read(out.subspan(n, want - n));
        if (more) {
          state->remain -= *more;
          n += *more;
        }
        co_return n;
      }
      auto n = co_await state->reader->Read(out.first(want));
      if (!n) co_return Fail(n.error());
      state->remain -= *n;
      co_return *n;
    }
    // A frame header: flag and message length (not examined, except that a message of length
    // 0 is an empty message and ends right there), the protobuf key, the payload length.
    uint8_t head[5];
    for (size_t i = 0; i < 5; ++i) {
      auto byte = co_await State::ReadByte(state);
      if (!byte) co_return Fail(byte.error());
      head[i] = *byte;
    }
    if (head[1] == 0 && head[2] == 0 && head[3] == 0 && head[4] == 0) continue;
    auto key = co_await State::ReadByte(state);
    if (!key) co_return Fail(key.error());
    auto length = co_await ReadUVariant([&state]() { return State::ReadByte(state); });
    if (!length) co_return Fail(ErrInvalidLength());
    state->remain = *length;
  }
}

Task<Status> Conn::AfterWrite(Status written) {
  if (!written && state_->closed) {
    // Closed under the write (a dial's time-out closes a stream whose connection is still
    // being set up): the exchange is not waited for.
    co_return Fail(ErrNetClosing());
  }
  if (!written && Is(written.error(), ErrClosedPipe())) {
    // The request body ended because the exchange failed: that failure is the real story.
    if (auto st = co_await Init(); !st) written = Fail(st.error());
  }
  if (written) written = co_await state_->writer->Flush();
  co_return written;
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> bytes) {
  auto state = state_;
  if (state->closed) co_return Fail(ErrNetClosing());
  std::array<uint8_t, kFrontHeadroom> head;
  size_t headerLen = PutFrameHeader(head, bytes.size());
  auto st = co_await AfterWrite(
      co_await state->writer->WriteParts(std::span(head).first(headerLen), bytes));
  if (!st) co_return Fail(st.error());
  co_return bytes.size();
}

net::Awaitable<Status> Conn::WriteBuffer(buf::IOBuffer buffer) {
  auto state = state_;
  if (state->closed) co_return Fail(ErrNetClosing());
  size_t n = buffer.Len();
  size_t headerLen = 6 + VarintSize(n);
  if (buffer.HeadRoom() < headerLen) {
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  PutFrameHeader(buffer.ExtendHeader(headerLen), n);
  auto st = co_await AfterWrite(co_await state->writer->Write(buffer.Bytes()));
  buffer.Release();
  co_return st;
}

Status Conn::Close() {
  return state_->Close();
}

net::Addr Conn::LocalAddr() const {
  return state_->addrs->Local();
}

net::Addr Conn::RemoteAddr() const {
  return state_->addrs->Remote();
}

Status Conn::SetDeadline(net::Deadline t) {
  auto state = state_;
  if (t == net::kNoDeadline) {
    if (state->deadline) {
      state->deadline->cancel();
      state->deadline.reset();
    }
    return {};
  }
  if (!state->deadline) state->deadline = std::make_unique<asio::steady_timer>(state->executor);
  state->deadline->expires_at(t);
  std::weak_ptr<State> weak = state;
  state->deadline->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) (void)s->Close();
  });
  return {};
}

// ---------------------------------------------------------------- client

namespace {

// The request body's pipe as the frame writer of a client stream.
class PipeWriter final : public FrameWriter {
 public:
  explicit PipeWriter(std::unique_ptr<httpclient::BodyWriter> pipe) : pipe_(std::move(pipe)) {}
  Task<Status> Write(std::span<const uint8_t> frame) override {
    auto written = co_await pipe_->Write(frame);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  // The HTTP/2 client copies header and payload from here into its frames.
  Task<Status> WriteParts(std::span<const uint8_t> head,
                          std::span<const uint8_t> payload) override {
    auto written = co_await pipe_->WriteParts(head, payload);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  Status Close() override { return pipe_->Close(); }

 private:
  std::unique_ptr<httpclient::BodyWriter> pipe_;
};

Task<Result<std::unique_ptr<net::Conn>>> DialConn(httpclient::DialFunc dial,
                                                  std::shared_ptr<const vmess::TLSConfig> tls,
                                                  context::ContextPtr ctx, std::string network,
                                                  std::string address) {
  auto [bounded, cancel] = context::WithTimeout(ctx, kDialTimeout);
  auto raw = co_await dial(bounded, network, address);
  if (!raw) {
    cancel();
    co_return Fail(raw.error());
  }
  if (!tls) {
    cancel();
    co_return raw;
  }
  auto secured = co_await vmess::StreamTLSConn(bounded, std::move(*raw), *tls);
  cancel();
  if (!secured) co_return Fail(secured.error());
  if (!tls->Reality) {
    std::string proto;
    if (auto* conn = net::FindCapability<tls::TlsConn>(secured->get())) {
      proto = conn->NegotiatedProtocol();
    }
    if (proto != "h2") {
      (void)(*secured)->Close();
      co_return Fail(Errorf("http2: unexpected ALPN protocol {}, want {}", proto, "h2"));
    }
  }
  co_return secured;
}

}  // namespace

std::shared_ptr<Transport> Transport::New(httpclient::DialFunc dial,
                                          std::shared_ptr<const vmess::TLSConfig> tls,
                                          Config config) {
  auto t = std::shared_ptr<Transport>(new Transport());
  t->path_ = ServicePath(config.ServiceName.empty() ? kDefaultServiceName : config.ServiceName);
  t->config_ = std::move(config);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  t->ctx_ = std::move(ctx);
  t->cancel_ = std::move(cancel);
  httpclient::Http2TransportOptions options;
  options.DialTLS = [dial = std::move(dial), tls = std::move(tls)](
                        context::ContextPtr c, std::string network, std::string address) {
    return DialConn(dial, tls, std::move(c), std::move(network), std::move(address));
  };
  options.ReadIdleTimeout = std::chrono::seconds(t->config_.PingInterval);
  t->h2_ = std::make_shared<httpclient::Http2Transport>(std::move(options));
  return t;
}

Transport::~Transport() {
  (void)Close();
}

Status Transport::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    httputils::CloseTransport(*h2_);
  });
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> Transport::Dial() {
  count_->fetch_add(1);
  co_return co_await DialCounted();
}

Task<Result<std::unique_ptr<net::Conn>>> Transport::DialCounted() {
  auto executor = co_await asio::this_coro::executor;
  auto pipe = httpclient::NewBodyPipe();
  auto req = std::make_shared<httpclient::Request>();
  req->Method = "POST";
  req->URL.Scheme = "https";
  req->URL.Host = config_.Host;
  req->URL.EncodedPath = path_;
  req->Header.Set("Content-Type", "application/grpc");
  req->Header.Set("User-Agent", config_.UserAgent.empty() ? kDefaultUserAgent : config_.UserAgent);
  // gRPC over HTTP/2 requires it; servers built on the common gRPC core refuse a call without.
  req->Header.Set("Te", "trailers");
  req->Body = std::move(pipe.Body);
  req->ContentLength = -1;
  auto h2 = h2_;
  auto ctx = ctx_;
  auto init = [h2, req, ctx](std::shared_ptr<StreamAddrs> addrs) -> Task<Result<BodyPtr>> {
    auto trace = std::make_shared<httpclient::ClientTrace>();
    trace->GotConn = [addrs](const httpclient::GotConnInfo& info) {
      if (info.Conn != nullptr) addrs->Set(info.Conn->LocalAddr(), info.Conn->RemoteAddr());
    };
    req->SetContext({ctx, trace});
    auto resp = co_await h2->RoundTrip(req);
    if (!resp) co_return Fail(resp.error());
    // Neither the status nor the header is examined.
    co_return std::move((*resp)->Body);
  };
  auto conn = std::make_unique<Conn>(executor, std::move(init),
                                     std::make_unique<PipeWriter>(std::move(pipe.Writer)));
  conn->SetOnClose([count = count_] { count->fetch_sub(1); });
  conn->StartInit();
  co_return std::unique_ptr<net::Conn>(std::move(conn));
}

Client::Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
    : maxConnections_(maxConnections),
      minStreams_(minStreams),
      maxStreams_(maxStreams),
      maker_(std::move(maker)) {
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConnections_ = 1;
}

Client::~Client() {
  (void)Close();
}

std::shared_ptr<Transport> Client::Pick() {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Transport> least;
  for (const auto& t : transports_) {
    if (!least || t->Count() < least->Count()) least = t;
  }
  auto fresh = [this] {
    auto t = maker_();
    transports_.push_back(t);
    return t;
  };
  std::shared_ptr<Transport> chosen;
  if (!least) {
    chosen = fresh();
  } else if (least->Count() == 0) {
    chosen = least;
  } else if (maxConnections_ > 0) {
    bool full = static_cast<int>(transports_.size()) >= maxConnections_;
    chosen = (full || least->Count() < minStreams_) ? least : fresh();
  } else {
    chosen = (maxStreams_ > 0 && least->Count() < maxStreams_) ? least : fresh();
  }
  // Counted under the lock, so that the next choice already sees this stream.
  chosen->count_->fetch_add(1);
  return chosen;
}

Task<Result<std::unique_ptr<net::Conn>>> Client::Dial() {
  auto transport = Pick();
  co_return co_await transport->DialCounted();
}

Status Client::Close() {
  std::vector<std::shared_ptr<Transport>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(transports_);
  }
  std::vector<Error> errors;
  for (auto& t : closing) {
    if (auto st = t->Close(); !st) errors.push_back(st.error());
  }
  if (auto joined = Error::Join(errors)) return Fail(*joined);
  return {};
}

size_t Client::TransportCount() const {
  std::lock_guard lock(mutex_);
  return transports_.size();
}

}  // namespace tessik::gun
