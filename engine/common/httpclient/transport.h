#pragma once
// HTTP transports: what sends one request and gives back its response, and the pooled
// HTTP/1.1 transport.
//
// The HTTP/1.1 `Transport` keeps connections alive between requests: an idle connection is
// parked per destination (scheme, host and port) and taken again by the next request to the
// same place, up to per-destination and total limits, and closed after an idle time-out.
// Connections come from a dial function, so they may lead through the engine's tunnel or a
// proxy; https URLs get TLS on top of what was dialled. A transport may be shared by tasks on
// any workers (thread-safe); each connection stays on the worker that dialled it, and requests
// from other workers have their work moved there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::httpclient {

using Duration = std::chrono::steady_clock::duration;

// Dials a stream to `address` ("host:port") over `network` ("tcp"). The connection belongs to
// the worker of the calling coroutine. The context bounds the dial.
using DialFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(
    context::ContextPtr ctx, std::string network, std::string address)>;

// Dials directly: resolves the name with the system resolver and tries its addresses in order
// until one connects.
Task<Result<std::unique_ptr<net::Conn>>> DirectDial(context::ContextPtr ctx, std::string network,
                                                    std::string address);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and gives back its response (any status); no redirects are followed.
  virtual Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req) = 0;
};

// A transport that can close the connections it holds while they serve no request.
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};

// A transport that can be closed for good.
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Status CloseTransport() = 0;
};

struct TransportOptions {
  // Empty: DirectDial.
  DialFunc Dial;
  // TLS settings of https requests; none: defaults (system roots, the URL's host as server
  // name). The server name, when the settings leave it empty, is the URL's host.
  std::shared_ptr<const tls::TlsSettings> TLSClientConfig;
  // Idle connections kept in total; 0 means no limit.
  int MaxIdleConns = 0;
  // Idle connections kept per destination; 0 means 2.
  int MaxIdleConnsPerHost = 0;
  // How long a connection may stay idle before it is closed; 0 means no limit.
  Duration IdleConnTimeout{};
  // Bound on the TLS handshake; 0 means none.
  Duration TLSHandshakeTimeout{};
  // How long to wait for the server's "100 Continue" before sending a body announced with
  // "Expect: 100-continue"; 0 sends the body at once.
  Duration ExpectContinueTimeout{};
  // Bound on the wait for the response header after the request was written; 0 means none.
  Duration ResponseHeaderTimeout{};
  // Largest response header accepted; 0 means 1 MiB.
  int64_t MaxResponseHeaderBytes = 0;
  // A connection per request, closed after it.
  bool DisableKeepAlives = false;
};

class Transport final : public RoundTripper, public IdleConnectionsCloser {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req) override;
  void CloseIdleConnections() override;
  // Idle connections parked now.
  size_t IdleConnCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessik::httpclient
