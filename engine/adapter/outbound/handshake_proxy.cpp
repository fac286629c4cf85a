#include "adapter/outbound/handshake_proxy.h"

#include "adapter/outbound/util.h"

namespace tessik::outbound {

HandshakeProxy::HandshakeProxy(const BaseParams& params, const BasicOption& basic,
                               std::shared_ptr<const tls::TlsContext> tlsContext)
    : Base(params), tlsContext_(std::move(tlsContext)) {
  SetDialer(basic.NewDialer(DialOptions()));
}

Task<Result<std::unique_ptr<constant::Conn>>> HandshakeProxy::DialContext(context::ContextPtr ctx,
                                                                          MetadataPtr metadata) {
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto tunnel = co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(metadata));
  if (!tunnel) co_return Fail(tunnel.error());
  co_return NewConn(std::move(*tunnel), *this);
}

Task<Result<std::unique_ptr<net::Conn>>> HandshakeProxy::StreamConnContext(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> c, MetadataPtr metadata) {
  auto secured = co_await Secure(ctx, std::move(c));
  if (!secured) co_return Fail(secured.error());
  co_return co_await Handshake(std::move(ctx), std::move(*secured), std::move(metadata));
}

Task<Result<std::unique_ptr<net::Conn>>> HandshakeProxy::Secure(context::ContextPtr ctx,
                                                                std::unique_ptr<net::Conn> c) {
  if (!tlsContext_) co_return c;
  co_return co_await TlsClientContext(std::move(ctx), std::move(c), tlsContext_, Addr());
}

}  // namespace tessik::outbound
