#include "transport/trusttunnel/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/httputils/httputils.h"
#include "common/sync/channel.h"
#include "transport/trusttunnel/protocol.h"

namespace tessik::trusttunnel {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kHttp2IdleTimeout = std::chrono::seconds(30);
constexpr uint64_t kQuicStreamWindow = 131072;

std::shared_ptr<httpclient::Request> ConnectRequest(const std::string& server,
                                                    std::string authority,
                                                    std::string_view userAgent,
                                                    const std::string& auth) {
  auto req = std::make_shared<httpclient::Request>();
  req->Method = "CONNECT";
  req->URL.Scheme = "https";
  req->URL.Host = server;
  req->Host = std::move(authority);
  req->Header.Set("User-Agent", std::string(userAgent));
  req->Header.Set("Proxy-Authorization", auth);
  return req;
}

Error UnexpectedStatus(int code) {
  return Errorf("unexpected status code: {}", code);
}

}  // namespace

// One tunnel: the request body's writing end towards the server, the response body from it
// once the answer came. Reads wait for the answer; writes do not.
struct Client::Tunnel : std::enable_shared_from_this<Client::Tunnel> {
  explicit Tunnel(asio::any_io_executor e) : executor(std::move(e)) {}

  asio::any_io_executor executor;  // where the deadline timer runs
  std::mutex mu;                   // guards the set-up state, the close hook and the deadline timer
  bool setUp = false;
  std::optional<Error> err;
  std::unique_ptr<httpclient::Body> body;
  sync::Channel<bool> created{0};  // closed once set up
  std::unique_ptr<httpclient::BodyWriter> writer;
  context::CancelFunc cancel;
  std::function<void()> closeFn;  // acts once
  // The connection the request went out on, as its trace reports it (under `mu`: the report
  // comes on that connection's worker while the tunnel's owner may be reading).
  httputils::NetAddr addrs;

  httputils::NetAddr Addrs() {
    std::lock_guard lock(mu);
    return addrs;
  }

  void SetAddrs(const net::Addr& local, const net::Addr& remote) {
    std::lock_guard lock(mu);
    addrs.localAddr = local;
    addrs.remoteAddr = remote;
  }

  // The first call decides; a body arriving after a failure or a close is closed at once.
  void Setup(std::unique_ptr<httpclient::Body> b, std::optional<Error> e) {
    std::unique_lock lock(mu);
    if (!setUp) {
      setUp = true;
      body = std::move(b);
      err = std::move(e);
      lock.unlock();
      created.Close();
      lock.lock();
    } else if (b) {
      b->Close();
    }
    if (err && body) body->Close();
  }

  Task<Status> WaitCreated() {
    (void)co_await created.Receive();
    std::lock_guard lock(mu);
    if (err) co_return Fail(*err);
    co_return Status{};
  }

  void Close() {
    Setup(nullptr, ErrNetClosing());
    (void)writer->Close();
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (body) body->Close();
      fn = std::exchange(closeFn, nullptr);
    }
    if (cancel) cancel();
    if (fn) fn();
    StopDeadline();
  }

  // Reads and writes share one deadline, whose passing closes the whole tunnel: a blocked read
  // then fails as the closed body does, a write as the closed pipe, not with a time-out. The
  // timer is only touched on `executor`; a generation tells a stale firing from the current.
  void SetDeadline(net::Deadline t) {
    const uint64_t gen = StopDeadline();
    if (t == net::kNoDeadline) return;
    if (t <= net::Clock::now()) {
      Close();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor);
    {
      std::lock_guard lock(mu);
      if (deadlineGen != gen) return;  // set again meanwhile
      deadline = timer;
    }
    asio::post(executor, [timer, t, gen, weak = weak_from_this()] {
      timer->expires_at(t);
      timer->async_wait([timer, gen, weak](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mu);
          if (self->deadlineGen != gen) return;
        }
        self->Close();
      });
    });
  }

  // Drops the current deadline; gives the generation a new one is armed under.
  uint64_t StopDeadline() {
    std::shared_ptr<asio::steady_timer> old;
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      old = std::exchange(deadline, nullptr);
      gen = ++deadlineGen;
    }
    if (old) asio::post(executor, [old] { old->cancel(); });
    return gen;
  }

  std::shared_ptr<asio::steady_timer> deadline;
  uint64_t deadlineGen = 0;
};

namespace {

using Tunnel = Client::Tunnel;

class ClientStreamConn final : public net::Conn, public net::WriteCloser {
 public:
  explicit ClientStreamConn(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {}
  ~ClientStreamConn() override { t_->Close(); }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (auto st = co_await t_->WaitCreated(); !st) co_return Fail(st.error());
    co_return co_await t_->body->Read(b);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return co_await t_->writer->Write(b);
  }
  // A relay's blocks wait in the body pipe while the connection's worker takes them.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer b) override {
    co_return co_await t_->writer->WriteBuffer(std::move(b));
  }
  Status Close() override {
    t_->Close();
    return {};
  }
  // The request ends after the blocks still waiting in the pipe, and the answer reads on: a
  // close here would reset the request and drop them.
  Status CloseWrite() override { return t_->writer->Close(); }
  net::Addr LocalAddr() const override { return t_->Addrs().LocalAddr(); }
  net::Addr RemoteAddr() const override { return t_->Addrs().RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override {
    t_->SetDeadline(t);
    return {};
  }
  Status SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }

 private:
  std::shared_ptr<Tunnel> t_;
};

class ClientPacketConn final : public net::PacketConn {
 public:
  explicit ClientPacketConn(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {}
  ~ClientPacketConn() override { t_->Close(); }
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (auto st = co_await t_->WaitCreated(); !st) co_return Fail(st.error());
    BodyReadConn body(*t_->body);
    auto r = co_await ReadServerRecord(body, buffer);
    if (!r) co_return Fail(r.error());
    co_return net::ReadFromResult{r->n, r->addr};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    auto record = ClientRecord(bytes, to);
    if (!record) co_return Fail(record.error());
    auto n = co_await t_->writer->Write(*record);
    if (!n) co_return Fail(n.error());
    co_return bytes.size();
  }
  Status Close() override {
    t_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return t_->Addrs().LocalAddr(); }
  Status SetDeadline(net::Deadline t) override {
    t_->SetDeadline(t);
    return {};
  }
  Status SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }

 private:
  std::shared_ptr<Tunnel> t_;
};

}  // namespace

// The health-check timer, on one worker: re-arming it restarts its wait.
struct Client::HealthState : std::enable_shared_from_this<Client::HealthState> {
  HealthState(asio::any_io_executor e, std::chrono::milliseconds every)
      : executor(e), timer(e), interval(every) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::chrono::milliseconds interval;

  void Rearm() {
    asio::post(executor,
               [self = shared_from_this()] { self->timer.expires_after(self->interval); });
  }
};

namespace {

Task<Status> RunHealthCheck(std::shared_ptr<httpclient::RoundTripper> rt, std::string server,
                            std::string auth, context::ContextPtr ctx) {
  auto req = ConnectRequest(server, std::string(kHealthCheckHost), kHealthCheckUserAgent, auth);
  req->Ctx = std::move(ctx);
  auto resp = co_await rt->RoundTrip(req);
  if (!resp) co_return Fail(resp.error());
  (*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) co_return Fail(UnexpectedStatus((*resp)->StatusCode));
  co_return Status{};
}

// Runs a health check whenever the timer fires; a re-arm only restarts the wait. Ends with the
// client's context.
Task<void> HealthLoop(std::shared_ptr<Client::HealthState> h,
                      std::shared_ptr<httpclient::RoundTripper> rt, std::string server,
                      std::string auth, context::ContextPtr ctx) {
  while (!ctx->Err()) {
    auto [ec] = co_await h->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx->Err()) break;
    if (ec) continue;  // re-armed
    auto bounded = context::WithTimeout(ctx, h->interval);
    (void)co_await RunHealthCheck(rt, server, auth, bounded.ctx);
    bounded.cancel();
    h->timer.expires_after(h->interval);
  }
}

Task<void> Exchange(std::shared_ptr<httpclient::RoundTripper> rt,
                    std::shared_ptr<httpclient::Request> req, std::shared_ptr<Tunnel> t,
                    std::shared_ptr<Client::HealthState> health) {
  // The answer must come within 5 seconds; the tunnel itself has no time limit.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, kConnectTimeout);
  timer.async_wait([answered, cancel = t->cancel](const boost::system::error_code& ec) {
    if (!ec && !answered->load()) cancel();
  });
  auto resp = co_await rt->RoundTrip(req);
  answered->store(true);
  timer.cancel();
  if (!resp) {
    (void)t->writer->Close();
    t->Setup(nullptr, resp.error());
    co_return;
  }
  if ((*resp)->StatusCode != 200) {
    (*resp)->Body->Close();
    (void)t->writer->Close();
    t->Setup(nullptr, UnexpectedStatus((*resp)->StatusCode));
    co_return;
  }
  if (health) health->Rearm();
  t->Setup(std::move((*resp)->Body), std::nullopt);
}

}  // namespace

Client::Client(context::ContextPtr ctx, ClientOptions options) : options_(std::move(options)) {
  auto child = context::WithCancel(ctx);
  ctx_ = std::move(child.ctx);
  cancel_ = std::move(child.cancel);
}

Client::~Client() {
  Close();
}

Result<std::shared_ptr<Client>> Client::New(context::ContextPtr ctx, ClientOptions options) {
  const std::string wanted = options.Quic ? "h3" : "h2";
  if (options.ALPN.empty()) {
    options.ALPN = {wanted};
  } else if (std::find(options.ALPN.begin(), options.ALPN.end(), wanted) == options.ALPN.end()) {
    return Fail(Error::New("require alpn " + wanted));
  }
  std::shared_ptr<Client> c(new Client(std::move(ctx), std::move(options)));
  c->auth_ = BasicAuthValue(c->options_.Username, c->options_.Password);
  if (c->options_.Quic) {
    httpclient::Http3TransportOptions h3;
    h3.Dial = c->options_.DialQUIC;
    h3.TLSClientConfig = c->options_.QuicTLS;
    h3.QuicConfig.maxIdleTimeout = kQuicIdleTimeout;
    h3.QuicConfig.initialStreamWindow = kQuicStreamWindow;
    c->transport_ = std::make_shared<httpclient::Http3Transport>(std::move(h3));
    return c;
  }
  httpclient::Http2TransportOptions h2;
  // Whatever address the transport asks for, the configured server is dialed.
  h2.DialTLS = [dial = c->options_.DialTLS, server = c->options_.Server](
                   context::ContextPtr dctx, std::string network,
                   std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return co_await dial(std::move(dctx), std::move(network), server);
  };
  h2.IdleConnTimeout = kHttp2IdleTimeout;
  c->transport_ = std::make_shared<httpclient::Http2Transport>(std::move(h2));
  return c;
}

void Client::Start() {
  if (!options_.HealthCheck) return;
  health_ = std::make_shared<HealthState>(Workers::Default().Next(), options_.HealthCheckInterval);
  auto h = health_;
  asio::post(h->executor, [h, rt = transport_, server = options_.Server, auth = auth_, ctx = ctx_] {
    h->timer.expires_after(h->interval);
    Spawn(h->executor, HealthLoop(h, rt, server, auth, ctx));
  });
}

std::shared_ptr<Tunnel> Client::Open(std::string authority, std::string userAgent) {
  std::call_once(started_, [this] { Start(); });
  auto pipe = httpclient::NewBodyPipe();
  auto executor = Workers::Default().Next();
  auto t = std::make_shared<Tunnel>(executor);
  t->writer = std::move(pipe.Writer);
  count_->fetch_add(1);
  t->closeFn = [count = count_] { count->fetch_sub(1); };
  auto child = context::WithCancel(ctx_);
  t->cancel = child.cancel;
  auto req = ConnectRequest(options_.Server, std::move(authority), userAgent, auth_);
  // Held weakly: a tunnel dropped before its connection is reported is not written into.
  auto trace = std::make_shared<httpclient::ClientTrace>();
  trace->GotConn = [weak = std::weak_ptr<Tunnel>(t)](const httpclient::GotConnInfo& info) {
    if (auto tunnel = weak.lock()) tunnel->SetAddrs(info.LocalAddr, info.RemoteAddr);
  };
  req->SetContext({child.ctx, std::move(trace)});
  req->Body = std::move(pipe.Body);
  req->ContentLength = -1;
  Spawn(executor, Exchange(transport_, std::move(req), t, health_));
  return t;
}

std::unique_ptr<net::Conn> Client::Dial(const std::string& destination) {
  return std::make_unique<ClientStreamConn>(Open(destination, TcpUserAgent()));
}

std::unique_ptr<net::PacketConn> Client::ListenPacket() {
  return std::make_unique<ClientPacketConn>(
      Open(std::string(kUdpHost), std::string(kUdpUserAgent)));
}

Task<Status> Client::HealthCheck(context::ContextPtr ctx) {
  auto st = co_await RunHealthCheck(transport_, options_.Server, auth_, std::move(ctx));
  if (health_) health_->Rearm();
  co_return st;
}

void Client::Close() {
  if (cancel_) cancel_();
  if (transport_) httputils::CloseTransport(*transport_);
  if (auto h = health_) asio::post(h->executor, [h] { h->timer.cancel(); });
}

PoolClient::PoolClient(context::ContextPtr ctx, ClientOptions options)
    : maxConnections_(options.MaxConnections),
      minStreams_(options.MinStreams),
      maxStreams_(options.MaxStreams),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) {
    maxConnections_ = 8;
    minStreams_ = 5;
  }
}

PoolClient::~PoolClient() {
  Close();
}

Result<std::unique_ptr<PoolClient>> PoolClient::New(context::ContextPtr ctx,
                                                    ClientOptions options) {
  std::unique_ptr<PoolClient> pool(new PoolClient(std::move(ctx), std::move(options)));
  std::lock_guard lock(pool->mu_);
  if (auto first = pool->NewClientLocked(); !first) return Fail(first.error());
  return pool;
}

Result<std::shared_ptr<Client>> PoolClient::NewClientLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c) return Fail(c.error());
  clients_.push_back(*c);
  return *c;
}

Result<std::shared_ptr<Client>> PoolClient::Pick() {
  std::lock_guard lock(mu_);
  if (clients_.empty()) return NewClientLocked();
  // The least loaded; among equals the first made.
  std::shared_ptr<Client> best;
  int64_t least = std::numeric_limits<int64_t>::max();
  for (const auto& c : clients_) {
    if (c->Count() < least) {
      least = c->Count();
      best = c;
    }
  }
  if (least == 0) return best;
  if (maxConnections_ > 0) {
    if (static_cast<int>(clients_.size()) >= maxConnections_) return best;
    return least >= minStreams_ ? NewClientLocked() : Result<std::shared_ptr<Client>>(best);
  }
  if (maxStreams_ > 0 && least < maxStreams_) return best;
  return NewClientLocked();
}

Result<std::unique_ptr<net::Conn>> PoolClient::Dial(const std::string& destination) {
  auto c = Pick();
  if (!c) return Fail(c.error());
  return (*c)->Dial(destination);
}

Result<std::unique_ptr<net::PacketConn>> PoolClient::ListenPacket() {
  auto c = Pick();
  if (!c) return Fail(c.error());
  return (*c)->ListenPacket();
}

void PoolClient::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->Close();
}

size_t PoolClient::NumClients() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace tessik::trusttunnel
