#pragma once
// The engine's HTTP server side, for transports that accept proxy traffic inside HTTP
// exchanges (gun tunnels, WebSocket upgrades): one accepted connection of any kind (TCP, TLS,
// a stream inside another transport) served until it ends.
//
// `ServeConn` speaks HTTP/2 (nghttp2) when TLS agreed on "h2", when the client opens with the
// HTTP/2 connection preface (cleartext, prior knowledge) or when an HTTP/1.1 request without
// body asks to upgrade to "h2c"; HTTP/1.1 otherwise, with keep-alive. Every request runs the
// handler in a task of its own on the connection's worker; request bodies stream in and
// response bodies stream out under HTTP/2 flow control, so a slow reader slows its peer.
//
// A request and its body belong to the handler's task; the response ends when the handler
// returns (no trailers are sent). A task that must write beyond that keeps the writer with
// `Shared()`: its writes then fail with ErrNetClosing() and reach no client.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/httpclient/message.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::httpserver {

using Duration = std::chrono::steady_clock::duration;

struct Request {
  std::string Method;
  std::string RequestURI;  // the target as sent: path and query ("/a/b?c=d")
  std::string Host;        // the ":authority" or Host field
  std::string Proto;       // "HTTP/1.1", "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpclient::Header Header;
  std::unique_ptr<httpclient::Body> Body;  // never null; ErrEOF() at its end
  // The peer as "ip:port" when the connection has an IP remote address, else empty; the
  // address under which the connection was accepted.
  std::string RemoteAddr;
  net::Addr LocalAddr;

  // The path of RequestURI (before any '?').
  std::string_view Path() const;

  // Ends once the client is gone: its connection lost or closed, its HTTP/2 stream reset; ends
  // too once the handler returned. Over HTTP/1.1 the connection is watched from the first call
  // on, as soon as the request body was read to its end; a handler that calls it can no longer
  // hijack the connection.
  const context::ContextPtr& ClientGone();

  // Set by the server that made the request: what ClientGone returns, and what starts watching
  // (run by the first ClientGone).
  context::ContextPtr GoneContext = context::Background();
  std::function<void()> WatchClient;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields of the response header; changes after the header was sent have no effect.
  virtual httpclient::Header& Header() = 0;
  // Sends the status and the header now (once; later calls do nothing). A write without it
  // sends status 200 first.
  virtual Task<Status> WriteHeader(int status) = 0;
  // Queues body bytes; waits while the peer is not taking them. Fails once the peer is gone.
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> bytes) = 0;
  // Queues the window of `buffer` (a relay's pool block) as Write does; a writer that can
  // keeps the block itself instead of a copy of its bytes.
  virtual Task<Status> WriteBuffer(buf::IOBuffer buffer);
  // Pushes what is queued to the connection.
  virtual Task<Status> Flush() = 0;
  // HTTP/1.1 only: takes the connection over; the server forgets it (and sends nothing more)
  // once the handler returns. Bytes the client sent after the request head come first from
  // the returned stream. Null over HTTP/2, or when the header was already sent.
  virtual std::unique_ptr<net::Conn> Hijack() { return nullptr; }
  // The writer, kept alive past the handler.
  virtual std::shared_ptr<ResponseWriter> Shared() = 0;
};

using Handler = std::function<Task<void>(ResponseWriter& w, Request& r)>;

// Answers every request with 404 and "404 page not found".
Handler NotFoundHandler();

struct ServerOptions {
  // HTTP/2: a connection that served no stream for this long is closed; 0 means never.
  Duration IdleTimeout{};
  // Largest request header accepted (HTTP/1.1 head, HTTP/2 header list).
  size_t MaxHeaderBytes = 1 << 20;
};

// Serves `conn` until it ends, then closes it. Returns when every handler task of the
// connection has returned. `conn` belongs to the calling coroutine's worker.
Task<void> ServeConn(std::unique_ptr<net::Conn> conn, Handler handler, ServerOptions options = {});

// The HTTP/2 connection preface a client opens with ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").
inline constexpr std::string_view kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace detail {
// Serves HTTP/2 on `conn` (after `cached`, bytes already read from it). `upgrade` carries the
// HTTP/1.1 request that asked for h2c (it becomes stream 1) and its HTTP2-Settings payload.
struct H2cUpgrade {
  std::unique_ptr<Request> request;
  std::string settings;  // decoded HTTP2-Settings
};
Task<void> ServeHttp2(std::unique_ptr<net::Conn> conn, std::string cached, Handler handler,
                      ServerOptions options, std::unique_ptr<H2cUpgrade> upgrade);
}  // namespace detail

}  // namespace tessik::httpserver
