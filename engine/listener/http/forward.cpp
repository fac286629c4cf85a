#include "listener/http/forward.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/deadline/pipe.h"
#include "component/tls/tls_conn.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::http {

namespace {

constexpr size_t kMaxIdle = 100;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

Task<Status> WriteText(net::Conn& conn, std::string_view text) {
  auto n = co_await conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// TLS over a stream for an https URL: the URL's host as server name, the system's roots.
Task<Result<std::unique_ptr<net::Conn>>> WrapTLS(std::unique_ptr<net::Conn> conn,
                                                 const std::string& host) {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = host;
  auto context = tls::TlsContext::NewClient(settings);
  if (!context) co_return Fail(context.error());
  auto tlsConn = tls::TlsConn::Client(std::move(conn), *context);
  if (!tlsConn) co_return Fail(tlsConn.error());
  (void)(*tlsConn)->SetDeadline(net::DeadlineAfter(kTLSHandshakeTimeout));
  if (auto hs = co_await (*tlsConn)->Handshake(); !hs) {
    (void)(*tlsConn)->Close();
    co_return Fail(Is(hs.error(), ErrTimeout()) ? Error::New("net/http: TLS handshake timeout")
                                                : hs.error());
  }
  (void)(*tlsConn)->SetDeadline(net::kNoDeadline);
  co_return std::unique_ptr<net::Conn>(std::move(*tlsConn));
}

}  // namespace

Forwarder::Forwarder(TunnelPtr tunnel, net::Addr clientRemote, net::Addr clientLocal)
    : tunnel_(std::move(tunnel)),
      clientRemote_(std::move(clientRemote)),
      clientLocal_(std::move(clientLocal)) {}

Forwarder::~Forwarder() {
  CloseIdle();
}

Task<Result<std::unique_ptr<net::Conn>>> Forwarder::Dial(
    std::span<const uint8_t> target, const tessik::inbound::Additions& additions,
    const std::string& user) {
  auto metadata = tessik::inbound::NewHTTP(target, clientRemote_, clientLocal_, additions);
  // The user goes last, over what the listener's additions set.
  metadata->InUser = user;
  // Straight to the destination where the tunnel can: no pipe, no relay in between.
  if (tunnel_->DialsTCP(*metadata)) co_return co_await tunnel_->DialTCP(std::move(metadata));
  auto executor = co_await asio::this_coro::executor;
  auto [near, far] = deadline::Pipe();
  Spawn(executor, [tunnel = tunnel_, far = std::move(far), metadata]() mutable {
    return tunnel->HandleTCPConn(std::move(far), std::move(metadata));
  });
  co_return std::move(near);
}

Task<Result<std::unique_ptr<Upstream>>> Forwarder::Take(
    const std::string& scheme, const std::string& hostport,
    const tessik::inbound::Additions& additions, const std::string& user) {
  std::string key = scheme + "://" + hostport;
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto upstream = std::move(*it);
    idle_.erase(std::next(it).base());
    upstream->reused = true;
    co_return upstream;
  }
  auto target = socks5::ParseAddr(hostport);
  if (target.empty()) co_return Fail(Errorf("dial tcp {}: invalid address", hostport));
  auto conn = co_await Dial(target.Bytes(), additions, user);
  if (!conn) co_return Fail(conn.error());
  std::unique_ptr<net::Conn> stream = std::move(*conn);
  if (scheme == "https") {
    auto wrapped = co_await WrapTLS(std::move(stream), target.ToSocksAddress().Host());
    if (!wrapped) co_return Fail(wrapped.error());
    stream = std::move(*wrapped);
  }
  auto upstream = std::make_unique<Upstream>();
  upstream->conn = net::BufferedConn::New(std::move(stream));
  upstream->buffered = static_cast<net::BufferedConn*>(upstream->conn.get());
  upstream->key = std::move(key);
  co_return upstream;
}

void Forwarder::Put(std::unique_ptr<Upstream> upstream) {
  if (idle_.size() >= kMaxIdle) {
    (void)idle_.front()->conn->Close();
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(upstream));
}

void Forwarder::CloseIdle() {
  for (auto& upstream : idle_) (void)upstream->conn->Close();
  idle_.clear();
}

Task<Status> WriteRequest(net::Conn& upstream, Request& req,
                          std::unique_ptr<httpclient::Reader> body) {
  bool chunked = body && req.ContentLength < 0;
  std::string head = req.Method;
  head += ' ';
  head += req.URL.RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += req.Host;
  head += "\r\n";
  for (const auto& [name, values] : req.Header) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const auto& value : values) {
      if (!httpclient::ValidHeaderFieldValue(value)) continue;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (body) {
    head += fmt::format("Content-Length: {}\r\n", req.ContentLength);
  }
  head += "\r\n";
  if (auto st = co_await WriteText(upstream, head); !st) co_return st;
  if (!body) co_return Status{};
  std::vector<uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = co_await body->Read(buffer);
    if (!n) {
      if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
      break;
    }
    if (chunked) {
      if (auto st = co_await WriteText(upstream, fmt::format("{:x}\r\n", *n)); !st) co_return st;
    }
    if (auto w = co_await upstream.Write(std::span<const uint8_t>(buffer.data(), *n)); !w) {
      co_return Fail(w.error());
    }
    if (chunked) {
      if (auto st = co_await WriteText(upstream, "\r\n"); !st) co_return st;
    }
  }
  if (chunked) co_return co_await WriteText(upstream, "0\r\n\r\n");
  co_return Status{};
}

}  // namespace tessik::listener::http
