#pragma once
// The HTTP/3 client (RFC 9114, nghttp3 behind a pimpl) over the engine's QUIC layer: one
// multiplexed connection per QUIC connection, and a transport that pools such connections per
// destination.
//
// `Http3ClientConn` runs over a QUIC connection whose handshake agreed on "h3". Its work runs
// on the QUIC connection's worker; requests, response bodies and Close may be used from any
// worker (the work moves there). A request is bounded by its context from the stream's opening
// to the end of the response body; when the context ends, the stream is cancelled with
// H3_REQUEST_CANCELLED and the connection stays usable. Request bodies stream while the
// response is read, so CONNECT exchanges work ("CONNECT" with only an authority). A request's
// trace hears which QUIC connection took it (its addresses; no stream `Conn`), on that
// connection's worker, before the request goes out.
//
// `Http3Transport` dials QUIC connections through its dial function (which owns the socket
// beneath) and keeps one per destination ("host:port"); requests to a destination share it.
// `RoundTripOpt` with OnlyCachedConn sends only over a connection already open and otherwise
// fails with ErrNoCachedConn() at once, so a caller can prefer open connections before dialling.
//
// On an early QUIC connection (dialled with a ticket of the server) a request that a replay
// cannot harm goes out at once as 0-RTT early data: GET, HEAD and OPTIONS without a body, and
// kMethodGet0RTT, which goes out as a GET. Every other request waits for the handshake.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"
#include "common/runtime.h"
#include "component/quic/quic.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::httpclient {

inline constexpr std::string_view kMethodGet0RTT = "GET_0RTT";

// "http3: no cached connection was available"
const Error& ErrNoCachedConn();
// "http3: connection closed": requests on a connection closed by Close or by an HTTP/3 error
// fail with it; once the QUIC connection ended, they fail with its error instead (quic.h:
// ErrIdleTimeout, ErrStatelessReset, CloseInfoOf).
const Error& ErrHttp3ConnClosed();

class Http3ClientConn {
 public:
  // Starts HTTP/3 on `conn` (its control streams go out at once). Callable from any worker.
  static Task<Result<std::shared_ptr<Http3ClientConn>>> New(std::shared_ptr<quic::Connection> conn);
  // Closes the connection once the requests still open (their bodies) have ended.
  ~Http3ClientConn();
  Http3ClientConn(const Http3ClientConn&) = delete;
  Http3ClientConn& operator=(const Http3ClientConn&) = delete;

  // Sends one request on a new stream (waiting for stream credit, under the request's
  // context); completes when the final response header arrived.
  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req);
  // True while new requests may start: neither a GOAWAY nor the end of the connection came.
  bool CanTakeNewRequest() const;
  // True while no request is open on it.
  bool Idle() const;
  // Sends GOAWAY and closes the QUIC connection with H3_NO_ERROR; open requests fail.
  // Idempotent; callable from any thread without waiting.
  void Close();
  const std::shared_ptr<quic::Connection>& QuicConnection() const;

  struct Core;

 private:
  explicit Http3ClientConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Dials the QUIC connection of a destination ("host:port") with `tls` (NextProtos "h3",
// the server name set) and `config`. The connection belongs to the worker it runs on.
using QuicDialFunc = std::function<Task<Result<std::shared_ptr<quic::Connection>>>(
    context::ContextPtr ctx, std::string address, std::shared_ptr<const tls::TlsSettings> tls,
    quic::Config config)>;

struct Http3TransportOptions {
  // Required.
  QuicDialFunc Dial;
  // TLS settings; NextProtos becomes "h3" and an empty server name the URL's host.
  std::shared_ptr<const tls::TlsSettings> TLSClientConfig;
  quic::Config QuicConfig;
};

struct Http3RoundTripOpt {
  bool OnlyCachedConn = false;
};

class Http3Transport final : public RoundTripper,
                             public IdleConnectionsCloser,
                             public TransportCloser {
 public:
  explicit Http3Transport(Http3TransportOptions options);
  // Closes every connection.
  ~Http3Transport() override;
  Http3Transport(const Http3Transport&) = delete;
  Http3Transport& operator=(const Http3Transport&) = delete;

  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req) override;
  Task<Result<std::unique_ptr<Response>>> RoundTripOpt(std::shared_ptr<Request> req,
                                                       Http3RoundTripOpt opt);
  // Closes the connections that serve no request.
  void CloseIdleConnections() override;
  // Closes every connection; later requests fail with ErrNetClosing().
  Status CloseTransport() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessik::httpclient
