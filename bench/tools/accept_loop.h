#pragma once
// The accept loop the relay tools share: each accepted socket goes to the next worker, and a
// failing accept (out of descriptors, a reset before accept) backs off instead of spinning.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "common/runtime.h"

namespace bench {

// Runs until the acceptor is closed; `serve(socket)` (copied into every connection's task, so
// keep it small) gives the task spawned on the worker the socket belongs to. `name` prefixes the
// accept errors printed on standard error.
template <typename Serve>
tessik::Task<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, tessik::Workers& workers,
                              const char* name, Serve serve) {
  namespace asio = boost::asio;
  for (;;) {
    auto executor = workers.Next();
    auto [ec, socket] =
        co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      std::fprintf(stderr, "%s: accept: %s\n", name, ec.message().c_str());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    tessik::Spawn(executor, [socket = std::move(socket), serve]() mutable {
      return serve(std::move(socket));
    });
  }
}

}  // namespace bench
