// The HTTP/2 stream transport: one PUT request per proxied stream.

#include "transport/vmess/h2.h"

#include <boost/asio/this_coro.hpp>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/relay.h"
#include "common/utils/uuid.h"

namespace tessik::vmess {

namespace {

using ConnPtr = std::unique_ptr<net::Conn>;

// One request exchange, shared with the task that waits for its response header.
struct Exchange {
  // Ends the request: a stream not yet answered, or whose response is still coming, is reset.
  context::CancelFunc cancel;
  deadline::Signal answered;
  std::optional<Result<std::unique_ptr<httpclient::Response>>> response;
};

class H2Conn final : public net::Conn {
 public:
  H2Conn(std::shared_ptr<httpclient::Http2ClientConn> client, H2Config config,
         asio::any_io_executor executor)
      : client_(std::move(client)), config_(std::move(config)), executor_(std::move(executor)) {}
  ~H2Conn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return Fail(ErrNetClosing());
    MakeRequest();
    auto exchange = exchange_;
    auto written = co_await body_->Write(bytes);
    if (written) co_return written;
    // The body pipe closes when the exchange failed: report why.
    if (Is(written.error(), ErrClosedPipe()) && !closed_) {
      co_await exchange->answered.Wait();
      if (!*exchange->response) {
        Error err = exchange->response->error();
        Forget(exchange);
        co_return Fail(err);
      }
    }
    co_return written;
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (closed_) co_return Fail(ErrNetClosing());
    MakeRequest();
    auto exchange = exchange_;
    co_await exchange->answered.Wait();
    if (!*exchange->response) {
      Error err = exchange->response->error();
      Forget(exchange);
      co_return Fail(err);
    }
    // The status is not examined: whatever the server answers is the downstream.
    co_return co_await (**exchange->response)->Body->Read(out);
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    // End the request body, then the stream itself: nobody reads the response any more, and
    // a server waits for its upstream before it ends the response, long after our goodbye's
    // grace. Bytes written so far are already in frames ahead of the reset. Then drop the
    // connection (which closes the stream beneath) within the grace.
    if (body_) (void)body_->Close();
    auto client = std::move(client_);
    auto exchange = std::move(exchange_);
    if (exchange) exchange->cancel();
    Spawn(executor_, [client, exchange]() -> Task<void> {
      co_await client->Shutdown(httpclient::kHttp2CloseGrace);
    });
    return {};
  }

  net::Addr LocalAddr() const override { return conn_addrs_.first; }
  net::Addr RemoteAddr() const override { return conn_addrs_.second; }
  // Read deadlines are emulated above this layer; the stream beneath belongs to the HTTP/2
  // connection, whose reader must never see one.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  void SetAddrs(net::Addr local, net::Addr remote) {
    conn_addrs_ = {std::move(local), std::move(remote)};
  }

 private:
  void MakeRequest() {
    if (exchange_) return;
    auto pipe = httpclient::NewBodyPipe();
    body_ = std::move(pipe.Writer);
    auto req = std::make_shared<httpclient::Request>();
    const std::string& host = config_.Hosts[utils::FastIntn(config_.Hosts.size())];
    req->Method = "PUT";
    req->URL.Scheme = "https";
    req->URL.Host = host;
    req->URL.EncodedPath = config_.Path;
    req->Header.Set("Accept-Encoding", "identity");
    req->Body = std::move(pipe.Body);
    req->ContentLength = -1;
    auto exchange = std::make_shared<Exchange>();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    req->Ctx = std::move(ctx);
    exchange->cancel = std::move(cancel);
    exchange_ = exchange;
    Spawn(executor_, [client = client_, req, exchange]() -> Task<void> {
      exchange->response.emplace(co_await client->RoundTrip(req));
      exchange->answered.Close();
    });
  }

  // A failed exchange leaves the connection without one; the next read or write tries anew.
  void Forget(const std::shared_ptr<Exchange>& exchange) {
    if (exchange_ != exchange) return;
    exchange_.reset();
    if (body_) (void)body_->Close();
    body_.reset();
  }

  std::shared_ptr<httpclient::Http2ClientConn> client_;
  H2Config config_;
  asio::any_io_executor executor_;
  ConnPtr body_;  // the writing end of the request-body pipe
  std::shared_ptr<Exchange> exchange_;
  std::pair<net::Addr, net::Addr> conn_addrs_;
  bool closed_ = false;
};

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> StreamH2Conn(context::ContextPtr ctx,
                                                      std::unique_ptr<net::Conn> conn,
                                                      const H2Config& config) {
  if (config.Hosts.empty()) {
    (void)conn->Close();
    co_return Fail("h2: no host");
  }
  if (auto err = ctx->Err()) {
    (void)conn->Close();
    co_return Fail(*err);
  }
  net::Addr local = conn->LocalAddr();
  net::Addr remote = conn->RemoteAddr();
  auto client = co_await httpclient::Http2ClientConn::New(std::move(conn));
  if (!client) co_return Fail(client.error());
  auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_unique<H2Conn>(std::move(*client), config, executor);
  tunnel->SetAddrs(std::move(local), std::move(remote));
  co_return net::NewDeadlineConn(std::move(tunnel));
}

}  // namespace tessik::vmess
