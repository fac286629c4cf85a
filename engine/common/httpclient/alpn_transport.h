#pragma once
// A transport that speaks HTTP/1.1 or HTTP/2, as the server picks by ALPN.
//
// Without TLS settings every request goes over the pooled HTTP/1.1 transport in clear. With
// them both protocols are offered on https connections; a host that picks HTTP/1.1 gets that
// connection closed and every later request over the pooled HTTP/1.1 transport, so each host
// settles its protocol once for the transport's life. HTTP/2 multiplexes every request to a
// host on one connection; HTTP/1.1 carries one request per connection and may be capped.

#include <memory>

#include "common/httpclient/transport.h"

namespace tessik::sync {
class Semaphore;
}

namespace tessik::httpclient {

class Http2Transport;

struct AlpnTransportOptions {
  // Dials the raw stream; TLS follows for https URLs. Required.
  DialFunc Dial;
  // TLS settings of https destinations; none: HTTP/1.1 only, in clear. The server name is the
  // host dialled when the settings name none.
  std::shared_ptr<const tls::TlsSettings> TLSClientConfig;
  // Closes pooled connections of either protocol that served nothing for this long.
  Duration IdleConnTimeout{};
  // Bounds the TLS handshake of HTTP/2 connections (HTTP/1.1 ones: as Transport does); 0: none.
  Duration TLSHandshakeTimeout{};
  // Idle HTTP/1.1 connections kept, in all and per host (see TransportOptions).
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  // HTTP/1.1 requests in flight at once, a response body counting until it is closed; 0: no
  // limit. Further requests wait for a slot.
  size_t MaxHTTP1Requests = 0;
  // The HTTP/1.1 response header limit of time (see TransportOptions).
  Duration ResponseHeaderTimeout{};
};

class AlpnTransport final : public RoundTripper, public IdleConnectionsCloser {
 public:
  // The caller keeps the transport alive while its requests run.
  explicit AlpnTransport(AlpnTransportOptions options);
  AlpnTransport(const AlpnTransport&) = delete;
  AlpnTransport& operator=(const AlpnTransport&) = delete;

  Task<Result<std::unique_ptr<Response>>> RoundTrip(std::shared_ptr<Request> req) override;
  void CloseIdleConnections() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the HTTP/2 dial
  std::shared_ptr<Transport> h1_;
  std::shared_ptr<Http2Transport> h2_;        // none without TLS settings
  std::shared_ptr<sync::Semaphore> h1Slots_;  // none: no limit
};

}  // namespace tessik::httpclient
