#include "transport/mux/h2mux.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <optional>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/httpserver/server.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/sync/channel.h"

namespace tessik::mux::h2mux {

namespace {

using ConnPtr = std::unique_ptr<net::Conn>;
using ResponsePtr = std::unique_ptr<httpclient::Response>;

// A silent session is probed after this long and dropped when the probe goes unanswered.
constexpr std::chrono::seconds kReadIdleTimeout{30};

struct ClientCore {
  std::shared_ptr<httpclient::Http2ClientConn> h2;
  asio::any_io_executor executor;
  size_t streams = 0;
  net::Addr local;
  net::Addr remote;
};

// What the streams of both sides share: the addresses of the session's connection, and
// deadlines kept by the read-deadline wrapper put around a stream.
class StreamBase : public net::Conn {
 public:
  StreamBase(net::Addr local, net::Addr remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  net::Addr local_;
  net::Addr remote_;
};

// One stream's request, shared with the task that waits for its response header.
struct Exchange {
  deadline::Signal answered;
  std::optional<Result<ResponsePtr>> response;

  // The first outcome stays; a response that comes after the stream was closed is let go.
  void Settle(Result<ResponsePtr> outcome) {
    if (response) {
      if (outcome) (*outcome)->Body->Close();
    } else {
      response.emplace(std::move(outcome));
    }
    answered.Close();
  }
};

// The client side of a stream: writes go into the request body at once, reads wait for the
// response header. The request starts when the stream is opened, as the server expects the
// stream's own request in the body before it answers.
class ClientStream final : public StreamBase {
 public:
  explicit ClientStream(std::shared_ptr<ClientCore> core)
      : StreamBase(core->local, core->remote), core_(std::move(core)) {
    ++core_->streams;
    auto pipe = httpclient::NewBodyPipe();
    body_ = std::move(pipe.Writer);
    auto req = std::make_shared<httpclient::Request>();
    req->Method = "CONNECT";
    req->URL.Scheme = "https";
    req->URL.Host = std::string(Authority);
    req->Body = std::move(pipe.Body);
    req->ContentLength = -1;
    Spawn(core_->executor, [h2 = core_->h2, req, exchange = exchange_]() -> Task<void> {
      exchange->Settle(co_await h2->RoundTrip(req));
    });
  }
  ~ClientStream() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto exchange = exchange_;
    auto written = co_await body_->Write(bytes);
    if (written || closed_ || !Is(written.error(), ErrClosedPipe())) co_return written;
    // The request body ends when the exchange failed: report why.
    co_await exchange->answered.Wait();
    if (auto st = Check(*exchange); !st) co_return Fail(st.error());
    co_return written;
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto exchange = exchange_;
    co_await exchange->answered.Wait();
    if (auto st = Check(*exchange); !st) co_return Fail(st.error());
    co_return co_await (**exchange->response)->Body->Read(out);
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    --core_->streams;
    (void)body_->Close();
    if (exchange_->response && *exchange_->response) {
      (**exchange_->response)->Body->Close();
    } else {
      exchange_->Settle(Fail(ErrNetClosing()));
    }
    return {};
  }

 private:
  static Status Check(const Exchange& exchange) {
    if (!*exchange.response) return Fail(exchange.response->error());
    const auto& resp = **exchange.response;
    if (resp->StatusCode != 200) return Fail(Errorf("unexpected status: {}", resp->StatusCode));
    return {};
  }

  std::shared_ptr<ClientCore> core_;
  std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
  ConnPtr body_;  // the writing end of the request-body pipe
  bool closed_ = false;
};

class ClientSession final : public Session {
 public:
  // A session let go of (the client drops one that takes no more streams) lives on while its
  // streams do; the HTTP/2 connection closes with its last owner.
  explicit ClientSession(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

  Task<Result<ConnPtr>> OpenStream() override {
    if (IsClosed()) co_return Fail(ErrClosedPipe());
    co_return ConnPtr(std::make_unique<ClientStream>(core_));
  }
  Task<Result<ConnPtr>> AcceptStream() override { co_return Fail("h2mux: no server streams"); }
  size_t NumStreams() const override { return core_->streams; }
  bool IsClosed() const override { return !core_->h2->CanTakeNewRequest(); }
  Status Close() override {
    core_->h2->Close(ErrClosedPipe());
    return {};
  }

 private:
  std::shared_ptr<ClientCore> core_;
};

// --- the server side

struct ServerCore {
  struct Pending {
    ConnPtr stream;
  };
  sync::Channel<std::shared_ptr<Pending>> accepts{256};
  // What keeps each answered request open: the handler returns once its signal closes.
  std::map<uint64_t, std::shared_ptr<deadline::Signal>> live;
  uint64_t nextId = 0;
  net::Conn* conn = nullptr;  // the served connection, while it is served
  bool ended = false;
  net::Addr local;
  net::Addr remote;

  void End() {
    if (ended) return;
    ended = true;
    accepts.Close();
    for (auto& [id, signal] : std::exchange(live, {})) signal->Close();
  }
};

// The served connection: its end (or a Close of the session) ends the session.
class WatchedConn final : public net::ConnWrapper {
 public:
  WatchedConn(ConnPtr inner, std::shared_ptr<ServerCore> core)
      : ConnWrapper(std::move(inner)), core_(std::move(core)) {}
  ~WatchedConn() override {
    if (core_->conn == this) core_->conn = nullptr;
  }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    auto n = co_await inner_->Read(out);
    if (!n) core_->End();
    co_return n;
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    auto st = co_await inner_->ReadBuffer(buffer);
    if (!st) core_->End();
    co_return st;
  }
  Status Close() override {
    core_->End();
    return inner_->Close();
  }

 private:
  std::shared_ptr<ServerCore> core_;
};

// The request body upstream, the response body downstream, each write pushed out at once.
class ServerStream final : public StreamBase {
 public:
  ServerStream(std::shared_ptr<ServerCore> core, uint64_t id,
               std::unique_ptr<httpclient::Body> body,
               std::shared_ptr<httpserver::ResponseWriter> writer)
      : StreamBase(core->local, core->remote),
        core_(std::move(core)),
        id_(id),
        body_(std::move(body)),
        writer_(std::move(writer)) {}
  ~ServerStream() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return co_await body_->Read(out);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto written = co_await writer_->Write(bytes);
    if (!written) co_return written;
    if (auto st = co_await writer_->Flush(); !st) co_return Fail(st.error());
    co_return written;
  }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    body_->Close();
    if (auto found = core_->live.find(id_); found != core_->live.end()) {
      found->second->Close();
      core_->live.erase(found);
    }
    return {};
  }

 private:
  std::shared_ptr<ServerCore> core_;
  uint64_t id_;
  std::unique_ptr<httpclient::Body> body_;
  std::shared_ptr<httpserver::ResponseWriter> writer_;
  bool closed_ = false;
};

Task<void> ServeStream(std::shared_ptr<ServerCore> core, httpserver::ResponseWriter& w,
                       httpserver::Request& r) {
  if (core->ended) co_return;
  if (auto st = co_await w.WriteHeader(200); !st) co_return;
  if (auto st = co_await w.Flush(); !st) co_return;
  const uint64_t id = core->nextId++;
  auto done = std::make_shared<deadline::Signal>();
  core->live.emplace(id, done);
  auto pending = std::make_shared<ServerCore::Pending>();
  pending->stream = std::make_unique<ServerStream>(core, id, std::move(r.Body), w.Shared());
  if (!core->accepts.TrySend(pending)) {
    (void)pending->stream->Close();
    co_return;
  }
  (void)co_await done->Wait();
}

class ServerSession final : public Session {
 public:
  explicit ServerSession(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  ~ServerSession() override { (void)Close(); }

  Task<Result<ConnPtr>> OpenStream() override { co_return Fail("h2mux: no client streams"); }
  Task<Result<ConnPtr>> AcceptStream() override {
    for (;;) {
      auto pending = co_await core_->accepts.Receive();
      if (!pending) co_return Fail(ErrClosedPipe());
      // A stream whose session ended while it waited here is already closed.
      if ((*pending)->stream) co_return std::move((*pending)->stream);
    }
  }
  size_t NumStreams() const override { return core_->live.size(); }
  bool IsClosed() const override { return core_->ended; }
  Status Close() override {
    if (core_->conn != nullptr) (void)core_->conn->Close();
    core_->End();
    return {};
  }

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace

Task<Result<std::shared_ptr<Session>>> NewSession(ConnPtr conn, bool client) {
  auto executor = co_await asio::this_coro::executor;
  if (client) {
    auto core = std::make_shared<ClientCore>();
    core->executor = executor;
    core->local = conn->LocalAddr();
    core->remote = conn->RemoteAddr();
    httpclient::Http2ClientConn::Options options;
    options.ReadIdleTimeout = kReadIdleTimeout;
    auto h2 = co_await httpclient::Http2ClientConn::New(std::move(conn), options);
    if (!h2) co_return Fail(h2.error());
    core->h2 = std::move(*h2);
    co_return std::shared_ptr<Session>(std::make_shared<ClientSession>(std::move(core)));
  }
  auto core = std::make_shared<ServerCore>();
  core->local = conn->LocalAddr();
  core->remote = conn->RemoteAddr();
  auto watched = std::make_unique<WatchedConn>(std::move(conn), core);
  core->conn = watched.get();
  auto serve = [core, watched = std::move(watched)]() mutable -> Task<void> {
    httpserver::Handler handler = [core](httpserver::ResponseWriter& w, httpserver::Request& r) {
      return ServeStream(core, w, r);
    };
    // HTTP/2 only: the client opens with the preface, anything else ends the session.
    co_await httpserver::detail::ServeHttp2(std::move(watched), "", std::move(handler), {},
                                            nullptr);
    core->conn = nullptr;
    core->End();
  };
  Spawn(executor, std::move(serve));
  co_return std::shared_ptr<Session>(std::make_shared<ServerSession>(std::move(core)));
}

}  // namespace tessik::mux::h2mux
