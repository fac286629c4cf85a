#include "transport/kcptun/server.h"

#include <boost/asio/this_coro.hpp>

#include "transport/kcptun/client.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/session.h"
#include "transport/smux/smux.h"

namespace tessik::kcptun {

Server::Server(Config config) : config_(std::move(config)) {
  config_.FillDefaults();
  block_ = NewBlock(config_);
}

Task<Status> Server::Serve(net::PacketConn& pc, Handler handler) {
  auto executor = co_await asio::this_coro::executor;
  const Config config = config_;
  auto shared = std::make_shared<Handler>(std::move(handler));
  Session::Accept accept = [executor, config, shared](std::unique_ptr<Session> session) {
    std::unique_ptr<net::Conn> carrier = std::move(session);
    if (!config.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
    auto serve = [c = std::move(carrier), config, shared, executor]() mutable -> Task<void> {
      // Settings that fail the multiplexer's check end the session (the carrier with it).
      auto mux = co_await smux::Session::Server(std::move(c), MuxConfigOf(config));
      if (!mux) co_return;
      for (;;) {
        auto stream = co_await (*mux)->AcceptStream();
        if (!stream) break;
        auto run = [shared, s = std::move(*stream)]() mutable -> Task<void> {
          co_await (*shared)(std::move(s));
        };
        Spawn(executor, std::move(run));
      }
      (void)(*mux)->Close();
    };
    Spawn(executor, std::move(serve));
  };
  co_return co_await Session::Serve(pc, config_, block_, std::move(accept));
}

}  // namespace tessik::kcptun
