// A TCP forwarder on the engine's relay, for measurements and end-to-end tests:
//
//   forward [--buffered] [--no-half-close] LISTEN_HOST:PORT TARGET_HOST:PORT
//
// Listens on the first address and joins every accepted connection with a fresh connection
// to the target through `Relay`, on the engine's workers and buffer allocator (plain sockets
// on both sides, so the copy splices). Prints the listening address on a line of its own
// once it accepts (port 0 picks a free port). Runs until SIGTERM or SIGINT.
//
// SIGUSR1 prints one line of figures: "fresh-allocations=N relays=N workers=N" (blocks the
// allocator had to make since start, relays running now, worker threads).
//
// Test switches: --buffered puts an opaque pass-through layer over both sockets, so bytes go
// through the pooled-buffer copy instead of splice; --no-half-close hides the outbound
// socket's half-close, so a clean end of the inbound side closes the outbound completely.

#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::Task;
using tessik::net::Conn;

struct Options {
  bool buffered = false;
  bool no_half_close = false;
  std::string listen;
  std::string target;
};

// A layer a copy may not step around: the bytes go through the buffered copy. Being a pure
// pass-through it can tell when its socket is readable, so an idle relay holds no buffer.
class OpaqueConn final : public tessik::net::ConnWrapper, public tessik::net::SocketReadiness {
 public:
  explicit OpaqueConn(std::unique_ptr<tessik::net::TcpConn> inner)
      : ConnWrapper(std::move(inner)) {}
  int NativeHandle() const override { return Socket().NativeHandle(); }
  tessik::net::Awaitable<tessik::Status> WaitReadable() override { return Socket().WaitReadable(); }
  tessik::net::Awaitable<tessik::Status> WaitWritable() override { return Socket().WaitWritable(); }

 private:
  tessik::net::TcpConn& Socket() const { return static_cast<tessik::net::TcpConn&>(Inner()); }
};

// A layer that shows nothing below it, so no half-close is found.
class NoHalfCloseConn final : public tessik::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  tessik::net::Layer* Upstream() const override { return nullptr; }
};

std::atomic<int64_t> g_relays{0};

Task<void> Serve(tcp::socket inbound, const std::vector<tcp::endpoint>& target,
                 const Options& options) {
  tcp::socket outbound(inbound.get_executor());
  auto [ec, endpoint] =
      co_await asio::async_connect(outbound, target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the inbound socket closes as it goes out of scope
  (void)endpoint;

  std::unique_ptr<Conn> left;
  std::unique_ptr<Conn> right;
  if (options.buffered) {
    left = std::make_unique<OpaqueConn>(tessik::net::NewTcpConn(std::move(inbound)));
    right = std::make_unique<OpaqueConn>(tessik::net::NewTcpConn(std::move(outbound)));
  } else {
    left = tessik::net::NewTcpConn(std::move(inbound));
    right = tessik::net::NewTcpConn(std::move(outbound));
  }
  if (options.no_half_close) right = std::make_unique<NoHalfCloseConn>(std::move(right));

  g_relays.fetch_add(1, std::memory_order_relaxed);
  co_await tessik::net::Relay(std::move(left), std::move(right));
  g_relays.fetch_sub(1, std::memory_order_relaxed);
}

int Usage() {
  std::fprintf(stderr,
               "usage: forward [--buffered] [--no-half-close] LISTEN_HOST:PORT TARGET_HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--buffered") {
      options.buffered = true;
    } else if (arg == "--no-half-close") {
      options.no_half_close = true;
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return Usage();
  options.listen = positional[0];
  options.target = positional[1];

  // A splice or write into a socket whose peer has gone must fail with EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  bench::RaiseDescriptorLimit();

  asio::io_context io(1);
  std::vector<tcp::endpoint> listen_at;
  std::vector<tcp::endpoint> target;
  if (!bench::Resolve(io, options.listen, listen_at, "forward") ||
      !bench::Resolve(io, options.target, target, "forward")) {
    return Usage();
  }

  tcp::acceptor acceptor(io);
  if (!bench::ListenAndAnnounce(acceptor, listen_at.front(), "forward")) return 1;

  tessik::Workers workers(tessik::UsableCores());

  bench::SignalStop signals(io, acceptor, [&] {
    std::printf("fresh-allocations=%llu relays=%lld workers=%zu\n",
                static_cast<unsigned long long>(tessik::pool::FreshAllocations()),
                static_cast<long long>(g_relays.load()), workers.Size());
    std::fflush(stdout);
  });

  auto serve = [&target, &options](tcp::socket socket) {
    return Serve(std::move(socket), target, options);
  };
  asio::co_spawn(io, bench::AcceptLoop(acceptor, workers, "forward", serve), asio::detached);
  io.run();

  // Stop the workers before the state their tasks refer to goes away; relays still running
  // are torn down with their io_contexts, which closes their sockets.
  workers.Stop();
  return 0;
}
