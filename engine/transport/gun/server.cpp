// The gun server side: tunnel requests become framed streams for the listener's callback.

#include <boost/asio/this_coro.hpp>

#include "common/httputils/httputils.h"
#include "common/net/relay.h"
#include "transport/gun/gun.h"

namespace tessik::gun {

namespace {

// Frames leave through the response, each pushed out at once.
class ResponseFrameWriter final : public FrameWriter {
 public:
  explicit ResponseFrameWriter(std::shared_ptr<httpserver::ResponseWriter> w) : w_(std::move(w)) {}
  Task<Status> Write(std::span<const uint8_t> frame) override {
    auto written = co_await w_->Write(frame);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  Task<Status> Flush() override { return w_->Flush(); }

 private:
  std::shared_ptr<httpserver::ResponseWriter> w_;
};

// The request body, its failures other than the end marked as this layer's.
class RequestBody final : public httpclient::Body {
 public:
  explicit RequestBody(std::unique_ptr<httpclient::Body> body) : body_(std::move(body)) {}
  void Close() override { body_->Close(); }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    auto n = co_await body_->Read(buffer);
    if (!n && !Is(n.error(), ErrEOF())) {
      co_return Fail(Error::WithCause("h2: " + n.error().Text(), n.error()));
    }
    co_return n;
  }

 private:
  std::unique_ptr<httpclient::Body> body_;
};

// What the callback gets: once the handler has returned, writes fail without touching the
// response (a task that outlived the callback must not reach the client).
class ServerConn final : public net::ConnWrapper {
 public:
  ServerConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<bool> closed)
      : ConnWrapper(std::move(conn)), closed_(std::move(closed)) {}
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (*closed_) co_return Fail(ErrNetClosing());
    co_return co_await inner_->Write(bytes);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (*closed_) {
      buffer.Release();
      co_return Fail(ErrNetClosing());
    }
    co_return co_await inner_->WriteBuffer(std::move(buffer));
  }

 private:
  std::shared_ptr<bool> closed_;  // set when the handler returns; one worker touches it
};

// One request: a tunnel, or the fallback's.
Task<void> ServeRequest(std::string path, StreamCallback callback, httpserver::Handler fallback,
                        httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.Path() != path || r.Method != "POST" ||
      !r.Header.Get("Content-Type").starts_with("application/grpc")) {
    co_await fallback(w, r);
    co_return;
  }
  w.Header().Set("Content-Type", "application/grpc");
  w.Header().Set("TE", "trailers");
  (void)co_await w.WriteHeader(200);

  auto executor = co_await asio::this_coro::executor;
  httpserver::Request* request = &r;
  // Runs at once, below, while the request is alive.
  auto init = [request](std::shared_ptr<StreamAddrs> addrs) -> Task<Result<BodyPtr>> {
    httputils::NetAddr netAddr;
    httputils::SetAddrFromRequest(
        &netAddr, httputils::IncomingRequest{request->RemoteAddr, request->LocalAddr});
    addrs->Set(netAddr.LocalAddr(), netAddr.RemoteAddr());
    co_return BodyPtr(std::make_unique<RequestBody>(std::move(request->Body)));
  };
  auto conn = std::make_unique<Conn>(executor, std::move(init),
                                     std::make_unique<ResponseFrameWriter>(w.Shared()));
  (void)co_await conn->Init();
  auto closed = std::make_shared<bool>(false);
  co_await callback(std::make_unique<ServerConn>(net::NewDeadlineConn(std::move(conn)), closed));
  *closed = true;
}

Task<void> ServeTunnels(std::unique_ptr<net::Conn> conn, httpserver::Handler handler) {
  httpserver::ServerOptions options;
  options.IdleTimeout = kServerIdleTimeout;
  co_await httpserver::ServeConn(std::move(conn), std::move(handler), options);
}

}  // namespace

httpserver::Handler NewTunnelHandler(std::string serviceName, StreamCallback callback,
                                     httpserver::Handler fallback) {
  std::string path = ServicePath(serviceName);
  if (!fallback) fallback = httpserver::NotFoundHandler();
  return [path, callback, fallback](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return ServeRequest(path, callback, fallback, w, r);
  };
}

ConnHandler NewServerHandler(std::string serviceName, StreamCallback callback,
                             httpserver::Handler fallback) {
  auto handler = NewTunnelHandler(std::move(serviceName), std::move(callback), std::move(fallback));
  return
      [handler](std::unique_ptr<net::Conn> conn) { return ServeTunnels(std::move(conn), handler); };
}

}  // namespace tessik::gun
