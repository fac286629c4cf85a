#pragma once
// What the relay tools share: the descriptor limit raised, addresses resolved once at start,
// the listening socket announced on standard output, the signals that stop a tool or ask it for
// figures, and the accept loop: each accepted socket goes to the next worker, and a failing
// accept (out of descriptors, a reset before accept) backs off instead of spinning.

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/net/host_port.h"
#include "common/runtime.h"

namespace bench {

// Thousands of held connections need descriptors: the soft limit goes up to the hard one.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Every endpoint of "host:port", resolved once at start: the tools measure relaying, not name
// look-ups. False, with the reason on standard error prefixed by `name`, when it does not
// resolve.
inline bool Resolve(boost::asio::io_context& io, const std::string& text,
                    std::vector<boost::asio::ip::tcp::endpoint>& out, const char* name) {
  auto split = tessik::net::SplitHostPort(text);
  if (!split) {
    std::fprintf(stderr, "%s: %s\n", name, split.error().Text().c_str());
    return false;
  }
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(split->host, split->port, ec);
  if (ec) {
    std::fprintf(stderr, "%s: resolve %s: %s\n", name, text.c_str(), ec.message().c_str());
    return false;
  }
  for (const auto& r : results) out.push_back(r.endpoint());
  return !out.empty();
}

// Listens on `at` and prints the address it listens on as a line of its own (port 0 picks a
// free port). False, with the reason on standard error, when it cannot.
inline bool ListenAndAnnounce(boost::asio::ip::tcp::acceptor& acceptor,
                              const boost::asio::ip::tcp::endpoint& at, const char* name) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "%s: listen on %s: %s\n", name,
                 tessik::net::JoinHostPort(at.address().to_string(), at.port()).c_str(),
                 ec.message().c_str());
    return false;
  }
  auto local = acceptor.local_endpoint();
  std::printf("%s\n", tessik::net::JoinHostPort(local.address().to_string(), local.port()).c_str());
  std::fflush(stdout);
  return true;
}

// SIGINT and SIGTERM close the acceptor, so the accept loop sees its cancellation and ends and no
// pending accept holds a socket of a worker when the workers go; run() then returns for lack of
// work. SIGUSR1 calls `figures` (which prints a line) and waits on. Lives as long as run() runs.
class SignalStop {
 public:
  SignalStop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
             std::function<void()> figures)
      : signals_(io, SIGINT, SIGTERM, SIGUSR1), acceptor_(acceptor), figures_(std::move(figures)) {
    Wait();
  }

 private:
  void Wait() {
    signals_.async_wait([this](const boost::system::error_code& error, int number) {
      if (error) return;
      if (number == SIGUSR1) {
        figures_();
        Wait();
        return;
      }
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      signals_.cancel(ignored);
    });
  }

  boost::asio::signal_set signals_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  std::function<void()> figures_;
};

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
