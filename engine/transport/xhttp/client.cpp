#include "transport/xhttp/client.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/httpclient/http3.h"
#include "common/httputils/httputils.h"
#include "common/net/relay.h"
#include "common/sync/channel.h"
#include "common/sync/wakeup.h"
#include "transport/xhttp/reuse.h"

namespace tessik::xhttp {

namespace {

using RoundTripperPtr = std::shared_ptr<httpclient::RoundTripper>;

constexpr auto kIdleConnTimeout = std::chrono::seconds(300);

// Over HTTP/1.1 the TLS step (when there is one) is in the dial: the URL's scheme must not ask
// the transport for a second one.
class PlainSchemeTransport final : public httpclient::RoundTripper,
                                   public httpclient::IdleConnectionsCloser {
 public:
  explicit PlainSchemeTransport(std::shared_ptr<httpclient::Transport> inner)
      : inner_(std::move(inner)) {}
  Task<Result<std::unique_ptr<httpclient::Response>>> RoundTrip(
      std::shared_ptr<httpclient::Request> req) override {
    req->URL.Scheme = "http";
    return inner_->RoundTrip(std::move(req));
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
};

// The round trip only: closing it leaves the shared transport alone.
class OnlyRoundTripper final : public httpclient::RoundTripper {
 public:
  explicit OnlyRoundTripper(RoundTripperPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::unique_ptr<httpclient::Response>>> RoundTrip(
      std::shared_ptr<httpclient::Request> req) override {
    return inner_->RoundTrip(std::move(req));
  }

 private:
  RoundTripperPtr inner_;
};

Task<Result<std::unique_ptr<net::Conn>>> DialAndWrap(const DialRawFunc& dialRaw,
                                                     const WrapTLSFunc& wrapTLS,
                                                     context::ContextPtr ctx, bool forH2) {
  auto raw = co_await dialRaw(ctx);
  if (!raw) co_return Fail(raw.error());
  // The TLS step closes what it was given when it fails.
  co_return co_await wrapTLS(ctx, std::move(*raw), forH2);
}

// The download side of a connection: the response body once it is there, or the failure.
class Download {
 public:
  void Setup(std::unique_ptr<httpclient::Body> body, std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      if (!set_) {
        set_ = true;
        body_ = std::move(body);
        err_ = std::move(err);
        body = nullptr;
      }
    }
    if (body) body->Close();
    signal_.Close();
  }
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) {
    (void)co_await signal_.Receive();
    httpclient::Body* body = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      if (!body_) co_return Fail(err_.value_or(ErrNetClosing()));
      body = body_.get();
    }
    co_return co_await body->Read(buffer);
  }
  void Close() {
    Setup(nullptr, ErrNetClosing());
    std::lock_guard lock(mu_);
    closed_ = true;
    if (body_) body_->Close();
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  bool closed_ = false;
  std::unique_ptr<httpclient::Body> body_;
  std::optional<Error> err_;
  sync::Channel<int> signal_{1};
};

// The upload side of a connection.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> bytes) = 0;
  virtual void Close() = 0;
};

class PipeUpload final : public Upload {
 public:
  explicit PipeUpload(std::unique_ptr<httpclient::BodyWriter> writer,
                      std::shared_ptr<httpclient::BodySource> source)
      : writer_(std::move(writer)), source_(std::move(source)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    co_return co_await writer_->Write(bytes);
  }
  void Close() override {
    source_->CloseWrite();
    source_->Abandon();
  }

 private:
  std::unique_ptr<httpclient::BodyWriter> writer_;
  std::shared_ptr<httpclient::BodySource> source_;
};

Result<std::shared_ptr<httpclient::Request>> NewXRequest(const Config& cfg, std::string method,
                                                         context::ContextPtr ctx, bool streaming) {
  auto url = httpclient::ParseUrl("https://" + cfg.Host + cfg.NormalizedPath());
  if (!url) return Fail(url.error());
  auto req = std::make_shared<httpclient::Request>();
  req->Method = std::move(method);
  req->URL = std::move(*url);
  req->Host = cfg.Host;
  req->Ctx = std::move(ctx);
  // A long request's HTTP/1.1 connection is not worth keeping: parked after the transport was
  // closed, it would idle on for minutes.
  req->Close = streaming;
  return req;
}

std::string StatusError(std::string_view format, const httpclient::Response& resp) {
  return fmt::format(fmt::runtime(format), resp.Status);
}

Task<void> Drain(httpclient::Body& body) {
  std::array<uint8_t, 4096> sink{};
  for (;;) {
    auto n = co_await body.Read(sink);
    if (!n) break;
  }
}

}  // namespace

class PacketUpWriter final : public Upload, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(std::shared_ptr<const Config> cfg, context::ContextPtr parent, size_t maxPost,
                 Range interval, std::string sessionId, RoundTripperPtr transport,
                 asio::any_io_executor executor)
      : cfg_(std::move(cfg)),
        maxPost_(std::max<size_t>(maxPost, 1)),
        interval_(interval),
        sessionId_(std::move(sessionId)),
        transport_(std::move(transport)),
        executor_(std::move(executor)) {
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> p) override {
    size_t at = 0;
    while (at < p.size()) {
      bool full = false;
      {
        std::lock_guard lock(mu_);
        if (flushErr_) co_return Fail(*flushErr_);
        if (!timerPending_) {
          timerPending_ = true;
          std::weak_ptr<PacketUpWriter> self = shared_from_this();
          const auto wait = std::chrono::milliseconds(interval_.Rand());
          Spawn(executor_, [self, wait]() -> Task<void> {
            (void)co_await SleepFor(wait);
            if (auto writer = self.lock()) co_await writer->Flush();
          });
        }
        const size_t take = std::min(p.size() - at, maxPost_ - std::min(maxPost_, buf_.size()));
        buf_.append(reinterpret_cast<const char*>(p.data() + at), take);
        at += take;
        full = buf_.size() >= maxPost_;
      }
      if (full) {
        co_await room_.Wait();
        std::lock_guard lock(mu_);
        if (flushErr_) co_return Fail(*flushErr_);
      }
    }
    co_return p.size();
  }

  Task<void> Flush() {
    (void)co_await postMu_.Receive();  // the token; sent back below
    std::string payload;
    {
      std::lock_guard lock(mu_);
      timerPending_ = false;
      if (!flushErr_) payload.swap(buf_);
    }
    if (!payload.empty()) {
      auto st = co_await Post(payload);
      if (!st) {
        std::lock_guard lock(mu_);
        if (!flushErr_) flushErr_ = st.error();
      }
    }
    room_.Notify();
    (void)postMu_.TrySend(0);
  }

  void Close() override {
    std::shared_ptr<PacketUpWriter> self = shared_from_this();
    Spawn(executor_, [self]() -> Task<void> {
      auto [bounded, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(1));
      (void)co_await context::detail::RunBounded(bounded, self->Flush());
      cancel();
      self->cancel_();
      // The download's body was closed just before, and its connection goes back to the pool
      // in work queued on this worker (the download shares this transport without its own).
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      httputils::CloseTransport(*self->transport_);
    });
  }

  void Start() { (void)postMu_.TrySend(0); }

 private:
  Task<Status> Post(const std::string& payload) {
    auto req = NewXRequest(*cfg_, cfg_->GetNormalizedUplinkHTTPMethod(), ctx_, false);
    if (!req) co_return Fail(req.error());
    const std::string seq = std::to_string(seq_++);
    if (auto st = cfg_->FillPacketRequest(**req, sessionId_, seq, payload); !st) {
      co_return Fail(st.error());
    }
    auto resp = co_await transport_->RoundTrip(*req);
    if (!resp) co_return Fail(resp.error());
    co_await Drain(*(*resp)->Body);
    (*resp)->Body->Close();
    // The connection goes back to the pool in work queued on its worker (this one): let that
    // run first, so that closing the transport after the last post finds it idle.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if ((*resp)->StatusCode != 200) {
      co_return Fail(StatusError("xhttp packet-up bad status: {}", **resp));
    }
    co_return Status{};
  }

  std::shared_ptr<const Config> cfg_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  size_t maxPost_;
  Range interval_;
  std::string sessionId_;
  RoundTripperPtr transport_;
  asio::any_io_executor executor_;
  std::mutex mu_;     // guards the four below
  uint64_t seq_ = 0;  // only the post in flight (one at a time) touches it
  std::string buf_;
  bool timerPending_ = false;
  std::optional<Error> flushErr_;
  sync::Wakeup room_;
  sync::Channel<int> postMu_{1};  // a token: one post at a time
};

namespace {

// A deadline is no time-out of one read or write: when it passes, the whole connection closes
// (the read-deadline wrapper above it still gives reads their own time-outs).
class ClientConn final : public net::Conn {
 public:
  ClientConn(std::shared_ptr<Upload> upload, std::shared_ptr<Download> download,
             std::shared_ptr<httputils::NetAddr> addr, std::function<void()> onClose,
             asio::any_io_executor executor)
      : shared_(std::make_shared<Shared>()), addr_(std::move(addr)) {
    shared_->upload = std::move(upload);
    shared_->download = std::move(download);
    shared_->onClose = std::move(onClose);
    shared_->executor = std::move(executor);
  }
  ~ClientConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto n = co_await shared_->download->Read(buffer);
    if (!n) co_return Fail(n.error());
    co_return n;
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (shared_->closed) co_return Fail(ErrNetClosing());
    auto n = co_await shared_->upload->Write(bytes);
    if (!n) co_return Fail(n.error());
    co_return n;
  }
  Status Close() override {
    shared_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return addr_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return addr_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override {
    shared_->Arm(shared_, t);
    return {};
  }
  Status SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }

 private:
  // What the deadline's timer closes; the timer holds it weakly.
  struct Shared {
    std::shared_ptr<Upload> upload;
    std::shared_ptr<Download> download;
    std::function<void()> onClose;
    asio::any_io_executor executor;
    std::atomic<bool> closed{false};
    std::mutex mu;  // guards timer: setters may run on any thread
    std::unique_ptr<asio::steady_timer> timer;

    void Close() {
      if (closed.exchange(true)) return;
      {
        std::lock_guard lock(mu);
        if (timer) timer->cancel();
      }
      upload->Close();
      download->Close();
      if (onClose) onClose();
    }
    // A past time closes at once; the zero time stops and forgets the timer.
    void Arm(const std::shared_ptr<Shared>& self, net::Deadline t) {
      std::lock_guard lock(mu);
      if (t == net::kNoDeadline) {
        if (timer) timer->cancel();
        timer.reset();
        return;
      }
      if (closed) return;
      if (!timer) timer = std::make_unique<asio::steady_timer>(executor);
      timer->expires_at(t);
      std::weak_ptr<Shared> weak = self;
      timer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->Close();
      });
    }
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<httputils::NetAddr> addr_;
};

}  // namespace

struct Client::State {
  context::ContextPtr ctx;
  context::CancelFunc cancel;
  std::string mode;
  std::shared_ptr<const Config> cfg;
  Range scMaxEachPostBytes;
  Range scMinPostsIntervalMs;
  TransportMaker makeTransport;
  TransportMaker makeDownloadTransport;
  std::shared_ptr<ReuseManager> uploadManager;
  std::shared_ptr<ReuseManager> downloadManager;

  const Config& DownloadCfg() const { return cfg->DownloadConfig ? *cfg->DownloadConfig : *cfg; }

  std::pair<RoundTripperPtr, RoundTripperPtr> GetTransport() const {
    RoundTripperPtr upload = makeTransport();
    RoundTripperPtr download = makeDownloadTransport ? makeDownloadTransport()
                                                     : std::make_shared<OnlyRoundTripper>(upload);
    return {upload, download};
  }

  // Sends `req` in the background; returns once it has its connection (or its answer, for
  // transports that do not report connections), or the round trip's failure. The answer goes
  // to `download` as its mode accepts it.
  Task<Status> StartReported(RoundTripperPtr transport, std::shared_ptr<httpclient::Request> req,
                             std::shared_ptr<Download> download,
                             std::shared_ptr<httputils::NetAddr> addr, bool onlyOK,
                             std::string badStatus) const {
    auto connected = std::make_shared<sync::Channel<int>>(1);
    auto trace = std::make_shared<httpclient::ClientTrace>();
    // A second report (a retry on another connection) only updates nothing and never blocks.
    trace->GotConn = [connected, addr](const httpclient::GotConnInfo& info) {
      if (connected->Size() == 0 && !connected->IsClosed()) {
        addr->localAddr = info.LocalAddr;
        addr->remoteAddr = info.RemoteAddr;
      }
      (void)connected->TrySend(0);
    };
    req->Trace = trace;
    auto failure = std::make_shared<std::optional<Error>>();
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor,
          [transport, req, download, connected, failure, onlyOK, badStatus]() -> Task<void> {
            auto resp = co_await transport->RoundTrip(req);
            if (!resp) {
              *failure = resp.error();
              download->Setup(nullptr, resp.error());
              connected->Close();
              co_return;
            }
            const int code = (*resp)->StatusCode;
            if (onlyOK ? code != 200 : (code < 200 || code > 299)) {
              (*resp)->Body->Close();
              download->Setup(nullptr, Error::New(StatusError(badStatus, **resp)));
            } else {
              download->Setup(std::move((*resp)->Body), std::nullopt);
            }
            (void)connected->TrySend(0);
            connected->Close();
          });
    auto signal = co_await connected->Receive();
    if (!signal) co_return Fail(failure->value_or(ErrNetClosing()));
    co_return Status{};
  }

  Task<Result<std::unique_ptr<net::Conn>>> DialStreamOne() const {
    auto [upload, download] = GetTransport();
    (void)download;
    auto pipe = httpclient::NewBodyPipe();
    auto source = httpclient::BodySourceOf(*pipe.Body);
    auto req = NewXRequest(*cfg, cfg->GetNormalizedUplinkHTTPMethod(), ctx, true);
    if (!req) co_return Fail(req.error());
    (*req)->Body = std::move(pipe.Body);
    (*req)->ContentLength = -1;
    if (auto st = cfg->FillStreamRequest(**req, ""); !st) {
      httputils::CloseTransport(*upload);
      co_return Fail(st.error());
    }
    auto down = std::make_shared<Download>();
    auto addr = std::make_shared<httputils::NetAddr>();
    auto started =
        co_await StartReported(upload, *req, down, addr, false, "xhttp stream-one bad status: {}");
    if (!started) {
      source->Abandon();
      httputils::CloseTransport(*upload);
      co_return Fail(started.error());
    }
    auto up = std::make_shared<PipeUpload>(std::move(pipe.Writer), source);
    auto executor = co_await asio::this_coro::executor;
    co_return std::make_unique<ClientConn>(
        up, down, addr, [upload] { httputils::CloseTransport(*upload); }, executor);
  }

  // The download GET of stream-up and packet-up.
  Task<Result<std::shared_ptr<Download>>> StartDownload(RoundTripperPtr transport,
                                                        const std::string& sessionId,
                                                        std::shared_ptr<httputils::NetAddr> addr,
                                                        std::string badStatus) const {
    auto req = NewXRequest(DownloadCfg(), "GET", ctx, true);
    if (!req) co_return Fail(req.error());
    if (auto st = DownloadCfg().FillStreamRequest(**req, sessionId); !st)
      co_return Fail(st.error());
    auto down = std::make_shared<Download>();
    auto started = co_await StartReported(transport, *req, down, addr, true, std::move(badStatus));
    if (!started) co_return Fail(started.error());
    co_return down;
  }

  Task<Result<std::unique_ptr<net::Conn>>> DialStreamUp() const {
    auto [upload, download] = GetTransport();
    const std::string sessionId = NewSessionID();
    auto addr = std::make_shared<httputils::NetAddr>();
    auto closeBoth = [upload, download] {
      httputils::CloseTransport(*upload);
      httputils::CloseTransport(*download);
    };
    auto down = co_await StartDownload(download, sessionId, addr,
                                       "xhttp stream-up download bad status: {}");
    if (!down) {
      closeBoth();
      co_return Fail(down.error());
    }
    auto pipe = httpclient::NewBodyPipe();
    auto source = httpclient::BodySourceOf(*pipe.Body);
    auto req = NewXRequest(*cfg, cfg->GetNormalizedUplinkHTTPMethod(), ctx, true);
    if (!req) {
      (*down)->Close();
      closeBoth();
      co_return Fail(req.error());
    }
    (*req)->Body = std::move(pipe.Body);
    (*req)->ContentLength = -1;
    if (auto st = cfg->FillStreamRequest(**req, sessionId); !st) {
      (*down)->Close();
      closeBoth();
      co_return Fail(st.error());
    }
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [upload, request = *req, source]() -> Task<void> {
      auto resp = co_await upload->RoundTrip(request);
      if (!resp) {
        source->Abandon();
        co_return;
      }
      co_await Drain(*(*resp)->Body);
      (*resp)->Body->Close();
      const int code = (*resp)->StatusCode;
      if (code < 200 || code > 299) source->Abandon();
    });
    auto up = std::make_shared<PipeUpload>(std::move(pipe.Writer), source);
    co_return std::make_unique<ClientConn>(up, *down, addr, closeBoth, executor);
  }

  Task<Result<std::unique_ptr<net::Conn>>> DialPacketUp() const {
    auto [upload, download] = GetTransport();
    const std::string sessionId = NewSessionID();
    auto executor = co_await asio::this_coro::executor;
    auto writer = std::make_shared<PacketUpWriter>(
        cfg, ctx, static_cast<size_t>(std::max(scMaxEachPostBytes.Rand(), 1)), scMinPostsIntervalMs,
        sessionId, upload, executor);
    writer->Start();
    auto addr = std::make_shared<httputils::NetAddr>();
    auto down = co_await StartDownload(download, sessionId, addr,
                                       "xhttp packet-up download bad status: {}");
    if (!down) {
      httputils::CloseTransport(*upload);
      httputils::CloseTransport(*download);
      co_return Fail(down.error());
    }
    co_return std::make_unique<ClientConn>(
        writer, *down, addr, [download] { httputils::CloseTransport(*download); }, executor);
  }
};

std::string NewSessionID() {
  std::array<uint8_t, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::shared_ptr<httpclient::RoundTripper> NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS,
                                                       DialQUICFunc dialQUIC,
                                                       std::vector<std::string> alpn,
                                                       Duration keepAlive) {
  if (alpn.size() == 1 && alpn[0] == "h3") {
    quic::Config config;
    config.maxIncomingStreams = 0;
    config.maxIncomingUniStreams = 100;
    if (keepAlive > Duration::zero()) {
      config.keepAlivePeriod = std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive);
    } else if (keepAlive == Duration::zero()) {
      config.keepAlivePeriod = std::chrono::seconds(10);
    } else {
      config.keepAlivePeriod = std::chrono::milliseconds(0);
    }
    config.maxIdleTimeout = std::chrono::seconds(300);
    httpclient::Http3TransportOptions options;
    options.QuicConfig = config;
    options.Dial = [dialQUIC](context::ContextPtr ctx, std::string,
                              std::shared_ptr<const tls::TlsSettings>,
                              quic::Config c) { return dialQUIC(std::move(ctx), std::move(c)); };
    return std::make_shared<httpclient::Http3Transport>(std::move(options));
  }
  if (alpn.size() == 1 && alpn[0] == "http/1.1") {
    httpclient::TransportOptions options;
    options.IdleConnTimeout = kIdleConnTimeout;
    options.Dial = [dialRaw, wrapTLS](context::ContextPtr ctx, std::string, std::string) {
      return DialAndWrap(dialRaw, wrapTLS, std::move(ctx), false);
    };
    return std::make_shared<PlainSchemeTransport>(
        std::make_shared<httpclient::Transport>(std::move(options)));
  }
  httpclient::Http2TransportOptions options;
  options.DialTLS = [dialRaw, wrapTLS](context::ContextPtr ctx, std::string, std::string) {
    return DialAndWrap(dialRaw, wrapTLS, std::move(ctx), true);
  };
  options.IdleConnTimeout = kIdleConnTimeout;
  if (keepAlive >= Duration::zero()) {
    options.ReadIdleTimeout = keepAlive == Duration::zero() ? std::chrono::seconds(45) : keepAlive;
  }
  return std::make_shared<httpclient::Http2Transport>(std::move(options));
}

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> cfg,
                                            TransportMaker makeTransport,
                                            TransportMaker makeDownloadTransport, bool reality) {
  std::string mode = cfg->NormalizedMode();
  if (mode == "auto") {
    mode = !reality ? "packet-up" : cfg->DownloadConfig ? "stream-up" : "stream-one";
  }
  if (mode != "stream-one" && mode != "stream-up" && mode != "packet-up") {
    return Fail(Errorf("xhttp mode {} is not implemented yet", mode));
  }
  auto maxPost = cfg->GetNormalizedScMaxEachPostBytes();
  if (!maxPost) return Fail(maxPost.error());
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  state->ctx = std::move(ctx);
  state->cancel = std::move(cancel);
  state->mode = mode;
  state->cfg = std::move(cfg);
  state->scMaxEachPostBytes = *maxPost;
  state->scMinPostsIntervalMs = *interval;
  state->makeTransport = std::move(makeTransport);
  state->makeDownloadTransport = std::move(makeDownloadTransport);
  if (state->cfg->Reuse) {
    auto upload = ReuseManager::New(state->cfg->Reuse, state->makeTransport);
    if (!upload) return Fail(upload.error());
    state->uploadManager = *upload;
    state->makeTransport = [m = *upload] { return m->GetTransport(); };
    if (const auto& download = state->cfg->DownloadConfig) {
      if (!state->makeDownloadTransport) {
        return Fail("xhttp: download manager requires download transport maker");
      }
      if (download->Reuse) {
        auto manager = ReuseManager::New(download->Reuse, state->makeDownloadTransport);
        if (!manager) return Fail(manager.error());
        state->downloadManager = *manager;
        state->makeDownloadTransport = [m = *manager] { return m->GetTransport(); };
      }
    }
  }
  std::shared_ptr<Client> client(new Client());
  client->state_ = std::move(state);
  client->mode_ = std::move(mode);
  return client;
}

Client::~Client() {
  (void)Close();
}

Task<Result<std::unique_ptr<net::Conn>>> Client::Dial() {
  std::shared_ptr<State> state = state_;
  Result<std::unique_ptr<net::Conn>> conn =
      Fail(Errorf("xhttp mode {} is not implemented yet", state->mode));
  if (state->mode == "packet-up") {
    conn = co_await state->DialPacketUp();
  } else if (state->mode == "stream-up") {
    conn = co_await state->DialStreamUp();
  } else if (state->mode == "stream-one") {
    conn = co_await state->DialStreamOne();
  }
  if (!conn) co_return Fail(conn.error());
  co_return net::NewDeadlineConn(std::move(*conn));
}

Status Client::Close() {
  if (!state_) return {};
  if (state_->cancel) state_->cancel();
  std::vector<Error> errors;
  for (const auto& manager : {state_->uploadManager, state_->downloadManager}) {
    if (!manager) continue;
    if (auto st = manager->Close(); !st) errors.push_back(st.error());
  }
  if (auto joined = Error::Join(errors)) return Fail(*joined);
  return {};
}

}  // namespace tessik::xhttp
