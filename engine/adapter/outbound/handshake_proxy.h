#pragma once
// The frame of the adapters whose proxy takes one TCP connection per destination, secured with
// TLS when the proxy speaks it, and a handshake on it that names the destination (HTTP
// CONNECT, SOCKS5).

#include <memory>

#include "adapter/outbound/base.h"

namespace tessik::tls {
class TlsContext;
}

namespace tessik::outbound {

class HandshakeProxy : public Base {
 public:
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  // TLS (when configured) and the handshake on a stream connected to the proxy; the stream to
  // use from then on. On failure the stream has been closed.
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata);

 protected:
  HandshakeProxy(const BaseParams& params, const BasicOption& basic,
                 std::shared_ptr<const tls::TlsContext> tlsContext);

  // The TLS layer over a stream connected to the proxy, or the stream itself without "tls";
  // on failure the stream has been closed.
  Task<Result<std::unique_ptr<net::Conn>>> Secure(context::ContextPtr ctx,
                                                  std::unique_ptr<net::Conn> c);
  // The proxy's handshake for `metadata`'s destination on the secured stream; on failure the
  // stream has been closed.
  virtual Task<Result<std::unique_ptr<net::Conn>>> Handshake(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata) = 0;

 private:
  std::shared_ptr<const tls::TlsContext> tlsContext_;  // none without "tls"
};

}  // namespace tessik::outbound
