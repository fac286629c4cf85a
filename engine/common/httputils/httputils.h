#pragma once
// Helpers of the transports that carry proxy traffic inside HTTP exchanges: the address pair
// of a connection made from an HTTP body, how it is filled on the server and the client side,
// and closing an HTTP client transport for good.

#include <any>
#include <memory>
#include <string>

#include "common/httpclient/http2.h"
#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"
#include "common/net/addr.h"
#include "context/context.h"

namespace tessik::httputils {

// The local and remote address of a connection record built on an HTTP exchange. No lock of
// its own: each pair is written only by the request it belongs to.
struct NetAddr {
  net::Addr remoteAddr;  // no address (IsValid() false) when unknown
  net::Addr localAddr;

  net::Addr RemoteAddr() const { return remoteAddr; }
  net::Addr LocalAddr() const { return localAddr; }
};

// What the server side knows of an incoming request.
struct IncomingRequest {
  // The peer's "host:port" as the HTTP server recorded it; may be empty.
  std::string RemoteAddr{};
  // The value the HTTP server put into the request's context as the local address under
  // which it accepted the connection; empty when none. Used when it holds a net::Addr.
  std::any LocalAddrValue{};
};

// Fills the pair from an incoming request; what cannot be read leaves its half unchanged.
void SetAddrFromRequest(NetAddr* addr, const IncomingRequest& req);

// The request context for an outgoing request whose trace, each time the client picked the
// connection for it, stores that connection's local address and then its remote address. The
// HTTP/2 client reports the connection later, on the connection's own worker, so the pair is
// held weakly: a request given up meanwhile (its owner gone) is not written into.
httpclient::RequestContext NewAddrContext(std::weak_ptr<NetAddr> addr, context::ContextPtr ctx);

// Closes an HTTP client transport for good: its idle connections, then (for HTTP/2) every
// pooled connection, busy ones included, then the transport itself where it can be closed.
// Reports nothing.
void CloseTransport(httpclient::RoundTripper& transport);

// The HTTP/2 step: under the pool's lock, closes every pooled connection and empties the pool.
void closeHttp2Transport(httpclient::Http2Transport& transport);

// Closes one HTTP/2 client connection with the forced-close error: its open streams fail with
// "http2: client connection force closed via ClientConn.Close". Should the goodbye take longer
// than a second, the network connection beneath its TLS is closed directly.
void closeClientConn(httpclient::Http2ClientConn& conn);

}  // namespace tessik::httputils
