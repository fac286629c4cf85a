#pragma once
// The HTTP/2 client (nghttp2 behind a pimpl): one multiplexed connection over any established
// stream, and a transport that pools such connections per destination.
//
// `Http2ClientConn` runs over a stream that is ready for HTTP/2: TLS with "h2" agreed, or a
// plain stream for cleartext HTTP/2 with prior knowledge (also a stream that already leads
// through a proxy). Its reader and writer run on the worker that created it; requests, response
// bodies and Close may be used from any worker (the connection is thread-safe).
//
// `Http2Transport` keeps a pool of client connections by destination ("host:port"). The pool's
// lock and tables are reachable (`ConnPool`), so that a transport can be emptied for good,
// busy connections included: see common/httputils `CloseTransport`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::httpclient {

// "http2: client connection force closed via ClientConn.Close"
const Error& ErrClientConnForceClosed();
// "http2: client connection lost": the stream beneath ended or failed.
const Error& ErrClientConnLost();

// How long a closing connection may spend on its goodbye (GOAWAY, TLS close_notify) before
// the network connection beneath is closed directly.
inline constexpr std::chrono::seconds kHttp2CloseGrace{1};
// How long a health-check PING may stay unanswered by default.
inline constexpr std::chrono::seconds kHttp2DefaultPingTimeout{15};

class Http2ClientConn : public std::enable_shared_from_this<Http2ClientConn> {
 public:
  struct Options {
    // Closes the connection once it served no stream for this long; 0 means never.
    Duration IdleTimeout{};
    // Sends a PING once no frame arrived for this long; 0 means never. When nothing arrives
    // within PingTimeout of the PING, the connection is taken for lost and closed.
    Duration ReadIdleTimeout{};
    Duration PingTimeout{kHttp2DefaultPingTimeout};
  };

  // Starts HTTP/2 on `conn` (the preface and settings go out at once) with its reader and
  // writer on the calling coroutine's worker, which must own `conn`.
  static Task<Result<std::shared_ptr<Http2ClientConn>>> New(std::unique_ptr<net::Conn> conn,
                                                            Options options);
  static Task<Result<std::shared_ptr<Http2ClientConn>>> New(std::unique_ptr<net::Conn> conn) {
    return New(std::move(conn), Options{});
  }
  // Closes the connection when the last owner lets go (see Close).
  ~Http2ClientConn();
  Http2ClientConn(const Http2ClientConn&) = delete;
  Http2ClientConn& operator=(const Http2ClientConn&) = delete;

  // Sends one request as a new stream; completes when the response header arrived. The
  // request body streams while the response is read (so CONNECT-style exchanges work).
  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req);

  // True while a new stream may start here (open, no GOAWAY, below the server's limit).
  bool CanTakeNewRequest() const;
  size_t ActiveStreams() const;
  bool Closed() const;
  // Closes for good: every stream still open fails with `err` at once; then a GOAWAY and the
  // TLS close_notify are written on the connection's worker and the stream is closed. If that
  // goodbye takes longer than `grace`, the network connection beneath (beneath TLS, where
  // there is TLS) is closed directly. Idempotent; callable from any thread without waiting.
  void Close(const Error& err, Duration grace = kHttp2CloseGrace);
  // Ends the connection politely: no new stream starts, a GOAWAY goes out, and the streams
  // still open may finish for up to `grace`; then it closes as Close does.
  Task<void> Shutdown(Duration grace = kHttp2CloseGrace);
  // Calls `fn` once the connection can take no new stream (after Close, a GOAWAY or a lost
  // stream), from the connection's worker.
  void OnUnusable(std::function<void()> fn);

  // The stream it runs over.
  const net::Conn& Conn() const;

  struct Core;

 private:
  friend class Http2Transport;
  explicit Http2ClientConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

struct Http2TransportOptions {
  // Dials the raw stream for a destination; empty: DirectDial. TLS with "h2" follows for
  // https URLs.
  DialFunc Dial;
  // Dials a stream that is already ready for HTTP/2 (its TLS done); when set, Dial and
  // TLSClientConfig are not used.
  DialFunc DialTLS;
  // TLS settings of https destinations ("h2" is offered); the server name, when empty, is the
  // URL's host.
  std::shared_ptr<const tls::TlsSettings> TLSClientConfig;
  // http URLs speak cleartext HTTP/2 with prior knowledge.
  bool AllowHTTP = false;
  // Closes a pooled connection that served no stream for this long; 0 means never.
  Duration IdleConnTimeout{};
  // Health check of pooled connections (see Http2ClientConn::Options); 0 means none.
  Duration ReadIdleTimeout{};
  Duration PingTimeout{kHttp2DefaultPingTimeout};
};

// The transport's table of client connections.
class Http2ClientConnPool {
 public:
  using ConnList = std::vector<std::shared_ptr<Http2ClientConn>>;
  using ConnsByKey = std::unordered_map<std::string, ConnList>;
  using KeysByConn = std::unordered_map<const Http2ClientConn*, std::vector<std::string>>;

  // Guards the two tables; never held across a suspension, and no other lock is taken while
  // it is held except a connection's own.
  std::mutex& Mutex() { return mu_; }
  // Use only with Mutex() held.
  ConnsByKey& Conns() { return conns_; }
  KeysByConn& Keys() { return keys_; }

 private:
  std::mutex mu_;
  ConnsByKey conns_;
  KeysByConn keys_;
};

class Http2Transport final : public RoundTripper, public IdleConnectionsCloser {
 public:
  explicit Http2Transport(Http2TransportOptions options = {});
  // Closes the pooled connections (busy ones too).
  ~Http2Transport() override;
  Http2Transport(const Http2Transport&) = delete;
  Http2Transport& operator=(const Http2Transport&) = delete;

  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req) override;
  // Closes the pooled connections that serve no stream.
  void CloseIdleConnections() override;
  Http2ClientConnPool& ConnPool();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessik::httpclient
