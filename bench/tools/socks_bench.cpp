// A SOCKS5 client for benchmarks of SOCKS servers:
//
//   socks_bench rate PROXY_HOST:PORT TARGET_HOST:PORT CONNECTIONS SECONDS
//     CONNECTIONS loops, each: connect to the proxy, greet without authentication, CONNECT to
//     the target, send one HTTP request with "Connection: close", read its answer (head and
//     Content-Length bytes) and close; then again. Prints "requests=N errors=E rate=R"
//     (completed exchanges per second).
//   socks_bench hold PROXY_HOST:PORT TARGET_HOST:PORT COUNT
//     Opens COUNT CONNECT streams and holds them idle until standard input closes; prints
//     "ready K" once K streams are up.
//   socks_bench stream PROXY_HOST:PORT STREAMS SECONDS up|down
//     Throughput through the proxy: serves its own target on [::1] (it discards what it gets,
//     or sends without end), opens STREAMS CONNECT streams to it and pushes bytes up (client
//     to target) or down for SECONDS. Prints "bytes=N seconds=S bps=R" (bits per second). The
//     receiving end (the target up, the client down) splices what it gets to /dev/null: taken
//     into memory, every byte cost that thread a copy, and at these rates it, not the proxy, set
//     the pace.
//   socks_bench stream PROXY_HOST:PORT|direct STREAMS SECONDS up|down TARGET_HOST:PORT
//     The same through a proxy (or, "direct", straight by the system's routes) with an
//     outside target: up to one that discards (a sink below), counting what the clients
//     wrote; down from one that sends without end (a source below), counting what they
//     received. Beside a TUN, the two paths then differ in the proxy's way alone: one client,
//     one target, one link.
//   socks_bench sink HOST:PORT
//     Accepts streams and discards what they send (spliced to /dev/null), until killed.
//   socks_bench source HOST:PORT
//     Accepts streams and sends on each without end, until killed.
//
// The target must be an IP literal (it travels as an address, not a name).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint Endpoint(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host),
          static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1)))};
}

std::vector<uint8_t> ConnectRequest(const tcp::endpoint& target) {
  std::vector<uint8_t> out = {5, 1, 0, 5, 1, 0};
  auto address = target.address();
  if (address.is_v4()) {
    out.push_back(1);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(4);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<uint8_t>(target.port() >> 8));
  out.push_back(static_cast<uint8_t>(target.port()));
  return out;
}

// Greets and asks for the target in one write; reads the method answer and the reply.
asio::awaitable<bool> Handshake(tcp::socket& socket, const std::vector<uint8_t>& request) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (ec) co_return false;
  uint8_t head[2 + 4];
  auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
  if (ec2 || head[1] != 0 || head[3] != 0) co_return false;
  // The bound address: IPv4, IPv6, or a name behind its length byte.
  size_t rest = head[5] == 1 ? 4 + 2 : head[5] == 4 ? 16 + 2 : head[5] == 3 ? 1 : 0;
  if (rest == 0) co_return false;
  uint8_t bound[258];
  auto [ec4, k] = co_await asio::async_read(socket, asio::buffer(bound, rest), kTuple);
  if (ec4) co_return false;
  if (head[5] == 3) {
    auto [ec5, l] = co_await asio::async_read(socket, asio::buffer(bound, bound[0] + 2u), kTuple);
    if (ec5) co_return false;
  }
  co_return true;
}

// Reads one answer to its end as an ordinary client does: the head, then Content-Length bytes.
asio::awaitable<bool> ReadAnswer(tcp::socket& socket, std::vector<char>& buffer) {
  std::string got;
  size_t end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) co_return false;
      length = std::stoul(got.substr(at + 16));
    }
    if (end != std::string::npos && got.size() >= end + 4 + length) co_return true;
    auto [ec, r] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return false;
    got.append(buffer.data(), r);
  }
}

struct Counters {
  std::atomic<long> done{0};
  std::atomic<long> errors{0};
  std::atomic<long> held{0};
};

asio::awaitable<void> RateLoop(tcp::endpoint proxy, std::vector<uint8_t> request,
                               std::chrono::steady_clock::time_point end, Counters& counters) {
  static const std::string kGet = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  auto executor = co_await asio::this_coro::executor;
  std::vector<char> sink(16384);
  while (std::chrono::steady_clock::now() < end) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(proxy, kTuple);
    // Not `!ec && co_await ...`: GCC 12 miscompiles an await inside `&&`.
    bool ok = !ec;
    if (ok) ok = co_await Handshake(socket, request);
    if (ok) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(kGet), kTuple);
      ok = !wec;
      if (ok) ok = co_await ReadAnswer(socket, sink);
    }
    (ok ? counters.done : counters.errors)++;
  }
}

asio::awaitable<void> HoldOne(tcp::endpoint proxy, std::vector<uint8_t> request, Counters& counters,
                              std::vector<tcp::socket>& kept) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(proxy, kTuple);
  bool ok = !ec;
  if (ok) ok = co_await Handshake(socket, request);
  if (ok) {
    kept.push_back(std::move(socket));
    counters.held++;
  } else {
    counters.errors++;
  }
}

// Receives on the blocking socket `fd` until its end, an error or `end`, splicing the bytes
// through a pipe into /dev/null; returns how many came, or -1 when that failed. No copy to user
// memory, and the larger pipe takes more per call than a socket read would.
long Drain(int fd, std::chrono::steady_clock::time_point end) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    return -1;
  }
  // Refused above the user's pipe limit: the default size then serves, with more calls.
  (void)::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
  int size = ::fcntl(pipe[1], F_GETPIPE_SZ);
  size_t chunk = size > 0 ? static_cast<size_t>(size) : 65536;
  long moved = 0;
  while (moved >= 0 && std::chrono::steady_clock::now() < end) {
    ssize_t in = ::splice(fd, nullptr, pipe[1], nullptr, chunk, SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) break;
    moved += in;
    for (ssize_t left = in; left > 0;) {
      ssize_t out =
          ::splice(pipe[0], nullptr, sink, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) {
        moved = -1;
        break;
      }
      left -= out;
    }
  }
  ::close(sink);
  ::close(pipe[0]);
  ::close(pipe[1]);
  return moved;
}

// Blocking, one thread per stream on each side: a handful of streams, where the proxy's copy
// loop and not the client's scheduling should show.
// With an empty `request` the stream is connected straight to `proxy`, the target itself.
long PumpStream(tcp::endpoint proxy, const std::vector<uint8_t>& request, bool up,
                std::chrono::steady_clock::time_point end) {
  asio::io_context io(1);
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(proxy, ec);
  if (ec) return -1;
  if (!request.empty()) {
    // The handshake of the rate mode, run to completion on this thread's own context.
    bool ok = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ok = co_await Handshake(socket, request); },
        asio::detached);
    io.run();
    if (!ok) return -1;
  }
  // The handshake's asynchronous reads left the descriptor non-blocking.
  socket.native_non_blocking(false, ec);
  if (ec) return -1;
  std::vector<char> buffer(128 * 1024, 'x');
  long moved = 0;
  if (up) {
    while (std::chrono::steady_clock::now() < end) {
      const size_t n = socket.write_some(asio::buffer(buffer), ec);
      if (ec) break;
      moved += static_cast<long>(n);
    }
  } else {
    moved = Drain(socket.native_handle(), end);
    if (moved < 0) return -1;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (up) {
    // What the target received is counted there; wait for it to see the end.
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  }
  return moved;
}

struct Pumped {
  long bytes = 0;  // the sum of what the streams moved
  int failed = 0;  // streams that never got through
};

// `streams` streams, one thread each, until `end`.
Pumped PumpAll(tcp::endpoint proxy, const std::vector<uint8_t>& request, bool up, int streams,
               std::chrono::steady_clock::time_point end) {
  std::vector<std::thread> clients;
  std::atomic<long> moved{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&] {
      long n = PumpStream(proxy, request, up, end);
      if (n < 0) {
        failed++;
      } else {
        moved += n;
      }
    });
  }
  for (auto& t : clients) t.join();
  return {moved.load(), failed.load()};
}

int Stream(tcp::endpoint proxy, int streams, int seconds, bool up) {
  // A target writing to a stream the proxy has closed gets an error, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  auto request = ConnectRequest(acceptor.local_endpoint());
  std::atomic<long> received{0};
  std::vector<std::thread> targets;
  std::thread acceptorThread([&] {
    for (int i = 0; i < streams; ++i) {
      boost::system::error_code ec;
      tcp::socket peer = acceptor.accept(ec);
      if (ec) return;
      targets.emplace_back([&received, up, peer = std::move(peer)]() mutable {
        boost::system::error_code ec;
        if (up) {
          long n = Drain(peer.native_handle(), std::chrono::steady_clock::time_point::max());
          if (n > 0) received += n;
        } else {
          std::vector<char> buffer(128 * 1024, 'y');
          for (;;) {
            peer.write_some(asio::buffer(buffer), ec);
            if (ec) break;
          }
        }
        peer.close(ec);
      });
    }
  });
  auto start = std::chrono::steady_clock::now();
  const Pumped pumped = PumpAll(proxy, request, up, streams, start + std::chrono::seconds(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  boost::system::error_code ec;
  if (pumped.failed > 0) {
    // Unblock an accept that will never come.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  }
  acceptorThread.join();
  for (auto& t : targets) t.join();
  long bytes = up ? received.load() : pumped.bytes;
  std::printf("bytes=%ld seconds=%.3f bps=%.0f failed=%d\n", bytes, elapsed, bytes * 8.0 / elapsed,
              pumped.failed);
  return pumped.failed > 0 ? 1 : 0;
}

// Streams up to an outside sink or down from an outside source, through the proxy or
// (`direct`) straight.
int StreamTo(tcp::endpoint proxy, bool direct, tcp::endpoint target, int streams, int seconds,
             bool up) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto request = direct ? std::vector<uint8_t>() : ConnectRequest(target);
  const tcp::endpoint first = direct ? target : proxy;
  auto start = std::chrono::steady_clock::now();
  const Pumped pumped = PumpAll(first, request, up, streams, start + std::chrono::seconds(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes=%ld seconds=%.3f bps=%.0f failed=%d\n", pumped.bytes, elapsed,
              pumped.bytes * 8.0 / elapsed, pumped.failed);
  return pumped.failed > 0 ? 1 : 0;
}

// Accepts streams at `at` until killed, each served by `serve` on a thread of its own.
int ServeEach(tcp::endpoint at, void (*serve)(tcp::socket& peer)) {
  // A peer gone while it is written to gives an error, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, at);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket peer = acceptor.accept(ec);
    if (ec) return 1;
    std::thread([serve, peer = std::move(peer)]() mutable {
      serve(peer);
      boost::system::error_code ignored;
      peer.close(ignored);
    }).detach();
  }
}

int Sink(tcp::endpoint at) {
  return ServeEach(at, [](tcp::socket& peer) {
    (void)Drain(peer.native_handle(), std::chrono::steady_clock::time_point::max());
  });
}

int Source(tcp::endpoint at) {
  return ServeEach(at, [](tcp::socket& peer) {
    std::vector<char> buffer(128 * 1024, 'y');
    boost::system::error_code ec;
    while (!ec) peer.write_some(asio::buffer(buffer), ec);
  });
}

int Usage() {
  std::fprintf(stderr,
               "usage: socks_bench rate PROXY TARGET CONNECTIONS SECONDS\n"
               "       socks_bench hold PROXY TARGET COUNT\n"
               "       socks_bench stream PROXY STREAMS SECONDS up|down\n"
               "       socks_bench stream PROXY|direct STREAMS SECONDS up|down TARGET\n"
               "       socks_bench sink HOST:PORT\n"
               "       socks_bench source HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "sink") return Sink(Endpoint(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "source") return Source(Endpoint(argv[2]));
  if (argc == 7 && std::string(argv[1]) == "stream") {
    const std::string direction = argv[5];
    if (direction != "up" && direction != "down") return Usage();
    const bool direct = std::string(argv[2]) == "direct";
    return StreamTo(direct ? tcp::endpoint() : Endpoint(argv[2]), direct, Endpoint(argv[6]),
                    std::stoi(argv[3]), std::stoi(argv[4]), direction == "up");
  }
  if (argc < 5) return Usage();
  std::string mode = argv[1];
  tcp::endpoint proxy = Endpoint(argv[2]);
  if (mode == "stream") {
    if (argc != 6) return Usage();
    std::string direction = argv[5];
    if (direction != "up" && direction != "down") return Usage();
    return Stream(proxy, std::stoi(argv[3]), std::stoi(argv[4]), direction == "up");
  }
  auto request = ConnectRequest(Endpoint(argv[3]));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  Counters counters;
  if (mode == "rate" && argc == 6) {
    int connections = std::stoi(argv[4]);
    auto seconds = std::chrono::seconds(std::stoi(argv[5]));
    constexpr int kThreads = 2;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        asio::io_context io(1);
        for (int i = t; i < connections; i += kThreads) {
          asio::co_spawn(io, RateLoop(proxy, request, start + seconds, counters), asio::detached);
        }
        io.run();
      });
    }
    for (auto& th : threads) th.join();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("requests=%ld errors=%ld rate=%.0f\n", counters.done.load(), counters.errors.load(),
                counters.done.load() / elapsed);
    return 0;
  }
  if (mode == "hold" && argc == 5) {
    int count = std::stoi(argv[4]);
    asio::io_context io(1);
    std::vector<tcp::socket> kept;
    kept.reserve(static_cast<size_t>(count));
    // Sixteen handshakes at a time, as a browser opening many tabs would.
    for (int lane = 0; lane < 16; ++lane) {
      asio::co_spawn(
          io,
          [&, lane]() -> asio::awaitable<void> {
            for (int i = lane; i < count; i += 16) co_await HoldOne(proxy, request, counters, kept);
          },
          asio::detached);
    }
    io.run();
    std::printf("ready %ld\n", counters.held.load());
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  return Usage();
}
