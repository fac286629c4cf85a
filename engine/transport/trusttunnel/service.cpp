#include "transport/trusttunnel/service.h"

#include <openssl/crypto.h>

#include "common/httpserver/http3.h"
#include "common/httputils/httputils.h"
#include "common/net/deadline/deadline.h"
#include "common/net/read_waiter.h"
#include "common/net/relay.h"
#include "log/log.h"
#include "transport/trusttunnel/protocol.h"
#include "transport/tuic/common/congestion.h"

namespace tessik::trusttunnel {

namespace {

constexpr auto kServiceIdleTimeout = std::chrono::seconds(30);
constexpr size_t kFirstPacketBuffer = 16384;
constexpr uint64_t kQuicMaxStreams = uint64_t{1} << 60;
// An HTTP/2 DATA frame's header.
constexpr size_t kH2FrameHeader = 9;

void BadRequest(const httpserver::Request& r, std::string_view why) {
  log::Errorln("process connection from {}: {}", r.RemoteAddr, why);
}

// The header goes out at once, so the client sees the answer before any data.
Task<void> Answer(httpserver::ResponseWriter& w, int status) {
  (void)co_await w.WriteHeader(status);
  (void)co_await w.Flush();
}

net::SocksAddress Unmapped(net::SocksAddress a) {
  if (a.IsIp()) return net::SocksAddress(a.Ip().Unmap(), a.Port());
  return a;
}

// The tunnel's bytes: the request body in, the response out, each write pushed at once. The
// writer is the response's shared one, whose writes fail once the request's handler returned.
class ServerTunnel {
 public:
  ServerTunnel(std::unique_ptr<httpclient::Body> body,
               std::shared_ptr<httpserver::ResponseWriter> w, httputils::NetAddr addrs)
      : body_(std::move(body)), w_(std::move(w)), addrs_(std::move(addrs)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return co_await body_->Read(buffer);
  }
  Task<Result<size_t>> WriteFlush(std::span<const uint8_t> bytes) {
    if (closed_) co_return Fail(ErrNetClosing());
    auto n = co_await w_->Write(bytes);
    if (!n) co_return Fail(n.error());
    (void)co_await w_->Flush();
    co_return n;
  }
  // A relay's block, kept by the response instead of copied.
  Task<Status> WriteFlushBuffer(buf::IOBuffer buffer) {
    if (closed_) co_return Fail(ErrNetClosing());
    if (auto st = co_await w_->WriteBuffer(std::move(buffer)); !st) co_return st;
    (void)co_await w_->Flush();
    co_return Status{};
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    body_->Close();
  }
  httpclient::Body& Body() { return *body_; }
  const httputils::NetAddr& Addrs() const { return addrs_; }

 private:
  std::unique_ptr<httpclient::Body> body_;
  std::shared_ptr<httpserver::ResponseWriter> w_;
  httputils::NetAddr addrs_;
  bool closed_ = false;
};

// Blocks written to it keep room for an HTTP/2 frame header in front: a relay's block then goes
// out as one DATA frame from where it lies. (An HTTP/3 response ignores the room.)
class ServerStreamConn final : public net::Conn, public net::Headroom {
 public:
  explicit ServerStreamConn(std::unique_ptr<ServerTunnel> t) : t_(std::move(t)) {}
  ~ServerStreamConn() override { t_->Close(); }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    co_return co_await t_->Read(b);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return co_await t_->WriteFlush(b);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer b) override {
    co_return co_await t_->WriteFlushBuffer(std::move(b));
  }
  Status Close() override {
    t_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return t_->Addrs().LocalAddr(); }
  net::Addr RemoteAddr() const override { return t_->Addrs().RemoteAddr(); }
  // Deadlines are kept by the deadline wrapper put around it.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  size_t FrontHeadroom() const override { return kH2FrameHeader; }
  size_t RearHeadroom() const override { return 0; }

 private:
  std::unique_ptr<ServerTunnel> t_;
};

// A "_udp2" tunnel: client records in, server records out; its first record was read before
// the handler was called and comes first.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(std::unique_ptr<ServerTunnel> t, std::vector<uint8_t> first, net::Addr to)
      : t_(std::move(t)), body_(t_->Body()), first_(std::move(first)), firstTo_(std::move(to)) {}
  ~ServerPacketConn() override { t_->Close(); }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (pendingFirst_) {
      pendingFirst_ = false;
      const size_t n = std::min(buffer.size(), first_.size());
      std::copy_n(first_.begin(), n, buffer.begin());
      first_ = {};
      co_return net::ReadFromResult{n, firstTo_};
    }
    auto r = co_await ReadClientRecord(body_, buffer);
    if (!r) co_return Fail(r.error());
    co_return net::ReadFromResult{r->n, r->addr};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& from) override {
    auto record = ServerRecord(bytes, from);
    if (!record) co_return Fail(record.error());
    auto n = co_await t_->WriteFlush(*record);
    if (!n) co_return Fail(n.error());
    co_return bytes.size();
  }
  Status Close() override {
    t_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return t_->Addrs().LocalAddr(); }
  // Deadlines are kept by the deadline wrapper put around it.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::unique_ptr<ServerTunnel> t_;
  BodyReadConn body_;
  bool pendingFirst_ = true;
  std::vector<uint8_t> first_;
  net::Addr firstTo_;
};

}  // namespace

quic::Config QuicServerConfig() {
  quic::Config config;
  config.maxIdleTimeout = kQuicIdleTimeout;
  config.maxIncomingStreams = kQuicMaxStreams;
  config.allow0Rtt = true;
  return config;
}

Service::Service(StreamHandler stream, PacketHandler packet)
    : stream_(std::move(stream)), packet_(std::move(packet)) {}

void Service::UpdateUsers(std::map<std::string, std::string> users) {
  users_ = std::move(users);
}

bool Service::Verify(const httpserver::Request& r, std::string& user) const {
  auto auth = ParseBasicAuth(r.Header.Get("Proxy-Authorization"));
  if (!auth) return false;
  auto it = users_.find(auth->user);
  if (it == users_.end()) return false;
  // In constant time, so that the answer's timing tells nothing of the stored password.
  if (it->second.size() != auth->password.size() ||
      CRYPTO_memcmp(it->second.data(), auth->password.data(), auth->password.size()) != 0) {
    return false;
  }
  user = auth->user;
  return true;
}

Task<void> Service::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto self = shared_from_this();
  std::string user;
  if (!Verify(r, user)) {
    co_await Answer(w, 407);
    BadRequest(r, "authorization failed");
    co_return;
  }
  if (r.Method != "CONNECT") {
    co_await Answer(w, 405);
    BadRequest(r, "unexpected HTTP method " + r.Method);
    co_return;
  }
  log::Debugln("[{}] request from {}", user, r.RemoteAddr);
  log::Debugln("[{}] request to {}", user, r.Host);
  if (r.Host == kIcmpHost) {
    co_await Answer(w, 501);
    r.Body->Close();
    co_return;
  }
  co_await Answer(w, 200);
  if (r.Host == kHealthCheckHost) {
    r.Body->Close();
    co_return;
  }
  httputils::NetAddr addrs;
  httputils::SetAddrFromRequest(&addrs, httputils::IncomingRequest{r.RemoteAddr, r.LocalAddr});
  Metadata meta;
  meta.user = user;
  if (auto source = net::SocksAddress::Parse(r.RemoteAddr)) meta.source = *source;
  auto tunnel = std::make_unique<ServerTunnel>(std::move(r.Body), w.Shared(), addrs);

  if (r.Host == kUdpHost) {
    std::vector<uint8_t> first(kFirstPacketBuffer);
    BodyReadConn body(tunnel->Body());
    auto record = co_await ReadClientRecord(body, first);
    if (!record) {
      tunnel->Close();
      log::Errorln("read first packet of {}: {}", r.RemoteAddr, record.error().Text());
      co_return;
    }
    first.resize(record->n);
    meta.destination = Unmapped(record->addr.ToSocks());
    if (!packet_) co_return;
    // Its reads wait on the request body, which no deadline reaches: the wrapper keeps them.
    co_await packet_(deadline::NewNetPacketConn(std::make_unique<ServerPacketConn>(
                         std::move(tunnel), std::move(first), record->addr)),
                     std::move(meta));
    co_return;
  }
  // An authority without a port (a pseudo-host in the wrong case, say) names port 0.
  auto destination = net::SocksAddress::Parse(r.Host);
  meta.destination = destination ? Unmapped(*destination) : net::SocksAddress(r.Host, 0);
  if (!stream_) co_return;
  co_await stream_(net::NewDeadlineConn(std::make_unique<ServerStreamConn>(std::move(tunnel))),
                   std::move(meta));
}

Task<void> Service::ServeConn(std::unique_ptr<net::Conn> conn) {
  auto self = shared_from_this();
  httpserver::ServerOptions options;
  options.IdleTimeout = kServiceIdleTimeout;
  auto handler = [self](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return self->ServeHTTP(w, r);
  };
  co_await httpserver::ServeConn(std::move(conn), handler, options);
}

Task<void> Service::ServeQuic(std::shared_ptr<Service> service,
                              std::shared_ptr<quic::Listener> listener, QuicCongestion congestion) {
  auto executor = co_await asio::this_coro::executor;
  httpserver::Handler handler = [service](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return service->ServeHTTP(w, r);
  };
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (!Is(conn.error(), ErrNetClosing())) {
        log::Errorln("HTTP3 server close: {}", conn.error().Text());
      }
      co_return;
    }
    tuic::SetCongestionController(**conn, congestion.name, congestion.cwnd, congestion.profile);
    Spawn(executor, httpserver::ServeHttp3(std::move(*conn), handler));
  }
}

}  // namespace tessik::trusttunnel
