// Cost of the engine's dialer over a bare Asio connect, both to a 127.0.0.1 listener from a
// coroutine on one worker. The difference is what the dialer adds per dial: option handling,
// the DNS front for a literal, strategy choice, keep-alive options and the connection object.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/socket_conn.h"
#include "component/dialer/dialer.h"
#include "loopback_listener.h"

namespace {

using namespace tessik;
using tcp = boost::asio::ip::tcp;
constexpr int kBatch = 200;

// Closes with a reset so that a long run leaves no TIME_WAIT sockets behind.
void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

Task<void> RawBatch(uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < kBatch; ++i) {
    tcp::socket socket(executor);
    auto [ec] =
        co_await socket.async_connect(remote, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    Abort(socket.native_handle());
  }
}

// The raw connect wrapped in the engine's socket connection, as every dial returns it; with
// `keepAlive` also with TCP keep-alive on, which every dialled socket gets (the kernel arms a
// timer for it, a cost of the feature rather than of the dialer).
Task<void> RawConnBatch(uint16_t port, bool keepAlive) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < kBatch; ++i) {
    tcp::socket socket(executor);
    socket.open(tcp::v4());
    if (keepAlive) {
      int one = 1;
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    }
    auto [ec] =
        co_await socket.async_connect(remote, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    Abort(socket.native_handle());
    auto conn = net::NewTcpConn(std::move(socket));
  }
}

Task<void> DialerBatch(std::string address) {
  for (int i = 0; i < kBatch; ++i) {
    auto conn = co_await dialer::DialContext(context::Background(), "tcp", address);
    if (!conn) throw std::runtime_error(conn.error().Text());
    if (auto* raw = net::FindCapability<net::SocketReadiness>(conn->get()))
      Abort(raw->NativeHandle());
  }
}

// Stands in for the socket: what remains is the dialer's own work per dial.
class NoSocketDialer final : public net::StreamDialer {
 public:
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr, std::string_view,
                                                       std::string_view) override {
    co_return std::unique_ptr<net::Conn>();
  }
};

Task<void> NoSocketBatch(std::string address, std::shared_ptr<net::StreamDialer> net) {
  std::vector<dialer::Option> options = {dialer::WithNetDialer(net)};
  for (int i = 0; i < kBatch; ++i) {
    auto conn = co_await dialer::DialContext(context::Background(), "tcp", address, options);
    if (!conn) throw std::runtime_error(conn.error().Text());
  }
}

void Report(benchmark::State& state) {
  state.counters["per_dial"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RawAsioConnect(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  for (auto _ : state) BlockOn(workers.Next(), RawBatch(listener.Port()));
  Report(state);
}
BENCHMARK(BM_RawAsioConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawAsioConnectTcpConn(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  for (auto _ : state) BlockOn(workers.Next(), RawConnBatch(listener.Port(), false));
  Report(state);
}
BENCHMARK(BM_RawAsioConnectTcpConn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawAsioConnectKeepAlive(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  for (auto _ : state) BlockOn(workers.Next(), RawConnBatch(listener.Port(), true));
  Report(state);
}
BENCHMARK(BM_RawAsioConnectKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DialerDialContext(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  for (auto _ : state) BlockOn(workers.Next(), DialerBatch(address));
  Report(state);
}
BENCHMARK(BM_DialerDialContext)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DialerWithDeadline(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  for (auto _ : state) {
    BlockOn(workers.Next(), [](std::string address) -> Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
        auto conn = co_await dialer::DialContext(ctx, "tcp", address);
        cancel();
        if (!conn) throw std::runtime_error(conn.error().Text());
        if (auto* raw = net::FindCapability<net::SocketReadiness>(conn->get()))
          Abort(raw->NativeHandle());
      }
    }(address));
  }
  Report(state);
}
BENCHMARK(BM_DialerWithDeadline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {
void BM_DialerWithoutSocket(benchmark::State& state) {
  Workers workers(1);
  auto net = std::make_shared<NoSocketDialer>();
  for (auto _ : state) BlockOn(workers.Next(), NoSocketBatch("127.0.0.1:80", net));
  Report(state);
}
BENCHMARK(BM_DialerWithoutSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace

namespace {

// Raw connects (with keep-alive, as dialled sockets have it) and dials alternate in small
// rounds on the same worker, so that drift of the machine falls on both alike; the counters
// give the mean time of each and the dialer's extra time per dial.
struct PairedTimes {
  std::chrono::nanoseconds raw{0};
  std::chrono::nanoseconds dialer{0};
  int64_t rounds = 0;
};

Task<void> RawRound(uint16_t port, int n) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < n; ++i) {
    tcp::socket socket(executor);
    socket.open(tcp::v4());
    int one = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    auto [ec] =
        co_await socket.async_connect(remote, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    Abort(socket.native_handle());
    auto conn = net::NewTcpConn(std::move(socket));
  }
}

Task<void> DialerRound(const std::string& address, int n) {
  for (int i = 0; i < n; ++i) {
    auto conn = co_await dialer::DialContext(context::Background(), "tcp", address);
    if (!conn) throw std::runtime_error(conn.error().Text());
    if (auto* raw = net::FindCapability<net::SocketReadiness>(conn->get()))
      Abort(raw->NativeHandle());
  }
}

Task<void> PairedBatch(uint16_t port, std::string address, PairedTimes& times) {
  constexpr int kRound = 20;
  for (int r = 0; r < kBatch / kRound; ++r) {
    // Alternate which goes first, so neither gains from the order.
    bool rawFirst = r % 2 == 0;
    auto t0 = std::chrono::steady_clock::now();
    if (rawFirst) {
      co_await RawRound(port, kRound);
    } else {
      co_await DialerRound(address, kRound);
    }
    auto t1 = std::chrono::steady_clock::now();
    if (rawFirst) {
      co_await DialerRound(address, kRound);
    } else {
      co_await RawRound(port, kRound);
    }
    auto t2 = std::chrono::steady_clock::now();
    times.raw += rawFirst ? t1 - t0 : t2 - t1;
    times.dialer += rawFirst ? t2 - t1 : t1 - t0;
    times.rounds += kRound;
  }
}

void BM_DialerOverheadPaired(benchmark::State& state) {
  bench::LoopbackListener listener;
  Workers workers(1);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  PairedTimes times;
  for (auto _ : state) BlockOn(workers.Next(), PairedBatch(listener.Port(), address, times));
  double n = static_cast<double>(std::max<int64_t>(times.rounds, 1));
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(times.raw).count() / n;
  state.counters["dialer_us"] = std::chrono::duration<double, std::micro>(times.dialer).count() / n;
  state.counters["extra_us"] =
      std::chrono::duration<double, std::micro>(times.dialer - times.raw).count() / n;
}
BENCHMARK(BM_DialerOverheadPaired)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
