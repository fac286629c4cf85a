#include "listener/mixed/mixed.h"

#include "common/net/stream_wrappers.h"
#include "listener/http/server.h"
#include "listener/socks/server.h"

namespace tessik::listener::mixed {

namespace {

Task<void> HandleConn(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                      tessik::inbound::Additions additions) {
  return socks::ServeByFirstByte(std::move(conn), std::move(tunnel), std::move(store),
                                 std::move(additions), http::HandleConn);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& settings,
                                                          TunnelPtr tunnel,
                                                          tessik::inbound::Additions additions) {
  auto server = stream::Server::Serve(settings, std::move(tunnel), std::move(additions),
                                      "DEFAULT-MIXED", HandleConn);
  if (!server) return Fail(server.error());
  auto listener = std::make_unique<Listener>();
  listener->server_ = std::move(*server);
  return listener;
}

}  // namespace tessik::listener::mixed
