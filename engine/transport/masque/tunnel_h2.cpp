#include <atomic>
#include <mutex>

#include "common/httpclient/body_pipe.h"
#include "common/httpclient/http2.h"
#include "component/quic/wire.h"
#include "log/log.h"
#include "transport/masque/internal.h"
#include "transport/masque/masque.h"

namespace tessik::masque {

namespace {

constexpr auto kH2PingAfter = std::chrono::seconds(30);

// The request and response bodies of one CONNECT-IP exchange, carrying DATAGRAM capsules. One
// task reads and one writes at a time (the tunnel's two relay tasks), so neither needs a lock.
class h2DatagramStream {
 public:
  h2DatagramStream(std::unique_ptr<httpclient::BodyWriter> requestBody,
                   std::unique_ptr<httpclient::Body> responseBody, context::CancelFunc cancel)
      : requestBody_(std::move(requestBody)),
        responseBody_(std::move(responseBody)),
        cancel_(std::move(cancel)),
        reader_([body = responseBody_.get()](std::span<uint8_t> b) { return body->Read(b); }) {}

  // The whole capsule (built by the caller with its header) goes in one write.
  Task<Status> SendCapsule(std::span<const uint8_t> capsule) {
    auto n = co_await requestBody_->Write(capsule);
    if (!n) {
      co_return Fail(Error::WithCause(
          "connect-ip: failed to send datagram capsule: " + n.error().Text(), n.error()));
    }
    co_return Status{};
  }

  // The value of the next DATAGRAM capsule; capsules of other types are skipped.
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() {
    for (;;) {
      auto c = co_await reader_.Next();
      if (!c) co_return Fail(c.error());
      if (c->type == capsule::Datagram) co_return std::move(c->value);
    }
  }

  // The value of a DATAGRAM capsule already read whole, without waiting.
  std::optional<std::vector<uint8_t>> TryReceiveDatagram() {
    while (auto c = reader_.TryNext()) {
      if (c->type == capsule::Datagram) return std::move(c->value);
    }
    return std::nullopt;
  }

  Status Close() {
    (void)requestBody_->Close();
    responseBody_->Close();
    if (cancel_) cancel_();
    return {};
  }

 private:
  std::unique_ptr<httpclient::BodyWriter> requestBody_;
  std::unique_ptr<httpclient::Body> responseBody_;
  context::CancelFunc cancel_;
  CapsuleReader reader_;
};

// The request body's writer: capsules queued while a write is under way go out together in the
// next one. Handing each packet to the HTTP/2 layer on its own, and waiting for it, kept the
// uplink at a packet per hand-over (measured: 8 Mbit/s through the stack).
struct h2CapsuleWriter : std::enable_shared_from_this<h2CapsuleWriter> {
  explicit h2CapsuleWriter(std::unique_ptr<h2DatagramStream> s) : str(std::move(s)) {}

  Status Queue(std::vector<uint8_t> capsule, const asio::any_io_executor& executor) {
    {
      std::lock_guard lock(mu);
      if (err) return Fail(*err);
      // Past this much waiting, packets are dropped as a full link drops them.
      if (pending.size() + capsule.size() > kMaxPending) return {};
      pending.insert(pending.end(), capsule.begin(), capsule.end());
      if (flushing) return {};
      flushing = true;
    }
    // After the lock: the flush may start at once, on this thread.
    Spawn(executor, [self = shared_from_this()]() -> Task<void> { co_await self->Flush(); });
    return {};
  }

  Task<void> Flush() {
    std::vector<uint8_t> batch;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (pending.empty()) {
          flushing = false;
          co_return;
        }
        batch.swap(pending);
        pending.clear();
      }
      auto st = co_await str->SendCapsule(batch);
      batch.clear();
      if (!st) {
        std::lock_guard lock(mu);
        err = st.error();
        pending.clear();
        flushing = false;
        co_return;
      }
    }
  }

  static constexpr size_t kMaxPending = 1 << 20;
  std::unique_ptr<h2DatagramStream> str;
  std::mutex mu;  // guards the three below; never held across a write
  std::vector<uint8_t> pending;
  bool flushing = false;
  std::optional<Error> err;
};

class h2IpConn final : public IpConn {
 public:
  h2IpConn(std::unique_ptr<h2DatagramStream> str, asio::any_io_executor executor)
      : writer_(std::make_shared<h2CapsuleWriter>(std::move(str))),
        str_(writer_->str.get()),
        executor_(std::move(executor)) {}
  ~h2IpConn() override { (void)Close(); }

  Task<Result<size_t>> ReadPacket(std::span<uint8_t> buffer) override {
    for (;;) {
      auto d = co_await str_->ReceiveDatagram();
      if (!d) {
        const bool wasClosed = closed_.load();
        (void)Close();
        co_return Fail(wasClosed ? ErrNetClosing() : d.error());
      }
      if (auto n = Take(*d, buffer)) co_return *n;
    }
  }

  std::optional<size_t> TryReadPacket(std::span<uint8_t> buffer) override {
    while (!closed_.load()) {
      auto d = str_->TryReceiveDatagram();
      if (!d) break;
      if (auto n = Take(*d, buffer)) return n;
    }
    return std::nullopt;
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<const uint8_t> packet) override {
    std::vector<uint8_t> out;
    out.reserve(packet.size() + 9);
    quic::AppendVarint(out, capsule::Datagram);
    quic::AppendVarint(out, packet.size());
    const size_t head = out.size();
    out.insert(out.end(), packet.begin(), packet.end());
    if (auto st = ComposeDatagram(std::span<uint8_t>(out).subspan(head)); !st) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(),
                   st.error().Text());
      co_return std::vector<uint8_t>{};
    }
    if (auto st = writer_->Queue(std::move(out), executor_); !st) {
      if (closed_.load()) co_return Fail(ErrNetClosing());
      co_return Fail(st.error());
    }
    co_return std::vector<uint8_t>{};
  }

  // A received packet copied into `buffer`; none when it is dropped.
  static std::optional<size_t> Take(std::span<const uint8_t> d, std::span<uint8_t> buffer) {
    if (auto st = CheckReceivedPacket(d); !st) {
      log::Debugln("dropping proxied packet: {}", st.error().Text());
      return std::nullopt;
    }
    if (d.size() > buffer.size()) {
      log::Debugln("dropping proxied packet: {} bytes do not fit", d.size());
      return std::nullopt;
    }
    std::copy(d.begin(), d.end(), buffer.begin());
    return d.size();
  }

  Status Close() override {
    closed_.store(true);
    return writer_->str->Close();
  }

  asio::any_io_executor Executor() const override { return executor_; }

 private:
  std::shared_ptr<h2CapsuleWriter> writer_;
  h2DatagramStream* str_;  // the writer's, for reads
  asio::any_io_executor executor_;
  std::atomic<bool> closed_{false};
};

// The request's authority: host and port, 443 when the URL names none.
std::string Authority(const httpclient::Url& url) {
  if (!url.Port().empty()) return url.Host;
  return url.Host + ":443";
}

struct DialH2Result {
  std::unique_ptr<IpConn> conn;
  int status = 0;
};

Task<Result<DialH2Result>> dialH2(context::ContextPtr ctx,
                                  std::shared_ptr<httpclient::Http2ClientConn> client,
                                  const httpclient::Url& url) {
  auto own = context::WithCancel(context::Background());
  auto pipe = httpclient::NewBodyPipe();
  auto req = std::make_shared<httpclient::Request>();
  req->Method = "CONNECT";
  req->URL = url;
  req->Host = Authority(url);
  req->Header.Set("User-Agent", "");
  req->Header.Set("cf-connect-proto", std::string(kConnectIpProtocol));
  req->Header.Set("pq-enabled", "false");
  req->Body = std::move(pipe.Body);
  req->ContentLength = -1;
  req->Ctx = own.ctx;
  auto writer = std::move(pipe.Writer);
  // The caller's context bounds the request until the answer's head; not the tunnel after.
  auto unregister = context::AfterFunc(ctx, own.cancel);
  auto resp = co_await client->RoundTrip(req);
  unregister();
  if (!resp) {
    (void)writer->Close();
    own.cancel();
    co_return Fail(Error::WithCause("connect-ip: failed to send request: " + resp.error().Text(),
                                    resp.error()));
  }
  const int code = (*resp)->StatusCode;
  if (code < 200 || code > 299) {
    (*resp)->Body->Close();
    (void)writer->Close();
    own.cancel();
    co_return Fail(Errorf("connect-ip: server responded with {}", code));
  }
  auto str =
      std::make_unique<h2DatagramStream>(std::move(writer), std::move((*resp)->Body), own.cancel);
  DialH2Result out;
  out.conn = std::make_unique<h2IpConn>(std::move(str), co_await asio::this_coro::executor);
  out.status = code;
  co_return out;
}

}  // namespace

Task<Result<H2Tunnel>> ConnectTunnelH2(context::ContextPtr ctx, httpclient::DialFunc dialTls,
                                       std::string uri) {
  auto url = detail::ParseTemplate(uri);
  if (!url) co_return Fail(url.error());
  auto tlsConn = co_await dialTls(ctx, "tcp", ":0");
  if (!tlsConn) {
    co_return Fail(
        Error::WithCause("connect-ip: failed to dial: " + tlsConn.error().Text(), tlsConn.error()));
  }
  httpclient::Http2ClientConn::Options options;
  options.ReadIdleTimeout = kH2PingAfter;
  auto client = co_await httpclient::Http2ClientConn::New(std::move(*tlsConn), options);
  if (!client) {
    co_return Fail(
        Error::WithCause("connect-ip: failed to create client connection: " + client.error().Text(),
                         client.error()));
  }
  if (!(*client)->CanTakeNewRequest()) {
    (*client)->Close(ErrNetClosing());
    co_return Fail("connect-ip: failed to reserve client connection");
  }
  auto dialed = co_await dialH2(ctx, *client, *url);
  if (!dialed) {
    (*client)->Close(ErrNetClosing());
    if (dialed.error().Text().find("access denied") != std::string::npos) {
      co_return Fail(ErrLoginFailed());
    }
    co_return Fail(Error::WithCause(
        "failed to dial connect-ip over HTTP/2: " + dialed.error().Text(), dialed.error()));
  }
  if (dialed->status != 200) {
    (void)dialed->conn->Close();
    (*client)->Close(ErrNetClosing());
    co_return Fail(Errorf("failed to dial connect-ip: {}", detail::StatusLine(dialed->status)));
  }
  H2Tunnel out;
  out.client = std::move(*client);
  out.conn = std::move(dialed->conn);
  co_return out;
}

}  // namespace tessik::masque
