// Our QUIC pair for bench/quic.sh and bench/quic_link.sh, and one TLS stream of our engine over
// TCP to hold it against:
//   quic_peer server AT CERT KEY [CC]     serves each stream the byte count it asks for
//   quic_peer server-spread AT CERT KEY   the same, its connections spread over the process's
//                                         workers (one per core), as TUIC's listener ships
//   quic_peer client AT BYTES             asks for BYTES on one stream, prints "bytes seconds"
//   quic_peer tls-server AT CERT KEY      the same over TLS 1.3 on TCP, one stream per connection
//   quic_peer tls-client AT BYTES
//   quic_peer handshakes AT SECONDS ALPN INFLIGHT [THREADS]
//                                         full QUIC handshakes, INFLIGHT at a time on each of
//                                         THREADS (1) threads, one after another each; prints
//                                         "handshakes failed seconds"
// AT is PORT (on 127.0.0.1) or IPV4:PORT. CC names the server's congestion controller as a TUIC
// profile does ("cubic", "new_reno", "bbr", "bbr_vude_v1") or "brutal:MBIT" (Brutal at that
// rate); none keeps the built-in CUBIC.
// The request is 8 bytes, big endian; the answer that many zero bytes and FIN.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "common/runtime.h"
#include "component/quic/quic.h"
#include "component/tls/certificate.h"
#include "component/tls/engine/conn.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/congestion.h"

using namespace tessik;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

// PORT or IPV4:PORT.
struct At {
  boost::asio::ip::address_v4 ip = boost::asio::ip::address_v4::loopback();
  uint16_t port = 0;
};
At ParseAt(std::string_view text) {
  At at;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    at.ip = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)));
    text.remove_prefix(colon + 1);
  }
  at.port = static_cast<uint16_t>(std::atoi(std::string(text).c_str()));
  return at;
}
net::Addr UdpAddr(const At& at) {
  return net::Addr::Udp(net::IpAddr::V4(at.ip.to_bytes()), at.port);
}

std::shared_ptr<tls::TlsSettings> ServerSettings(const std::string& cert, const std::string& key) {
  auto pair = tls::LoadX509KeyPair(cert, key);
  if (!pair) {
    std::fprintf(stderr, "quic_peer: %s\n", pair.error().Text().c_str());
    return nullptr;
  }
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  // "h3" too, so that the handshake client can use one ALPN against ours and gtlsserver.
  settings->NextProtos = {"bench", "h3"};
  return settings;
}

std::shared_ptr<tls::TlsSettings> ClientSettings(std::string alpn = "bench") {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = "localhost";
  settings->InsecureSkipVerify = true;
  settings->SessionTicketsDisabled = true;
  settings->NextProtos = {std::move(alpn)};
  return settings;
}

// Reads the 8-byte request and answers with that many zero bytes, then FIN.
template <typename S>
Task<void> Answer(S& stream) {
  uint8_t ask[8];
  if (!co_await net::ReadFull(stream, ask)) co_return;
  uint64_t n = 0;
  for (uint8_t b : ask) n = n << 8 | b;
  std::vector<uint8_t> chunk(256 * 1024);
  while (n > 0) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(n, chunk.size()));
    if (!co_await stream.Write(std::span<const uint8_t>(chunk.data(), part))) co_return;
    n -= part;
  }
  (void)stream.CloseWrite();
  std::vector<uint8_t> rest(16);
  (void)co_await stream.Read(rest);
}

// Sends the request for `bytes` and reads to the end; prints "bytes seconds" from `started`.
template <typename S>
Task<void> Download(S& stream, uint64_t bytes, std::chrono::steady_clock::time_point started) {
  uint8_t ask[8];
  for (int i = 0; i < 8; ++i) ask[i] = static_cast<uint8_t>(bytes >> (8 * (7 - i)));
  (void)co_await stream.Write(ask);
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  while (true) {
    auto n = co_await stream.Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(got), seconds);
}

void ChooseController(quic::Connection& conn, const std::string& name) {
  if (name.rfind("brutal:", 0) == 0) {
    const uint64_t mbit = std::strtoull(name.c_str() + 7, nullptr, 10);
    conn.SetCongestionControl(transport::hysteria::congestion::NewBrutalSender(mbit * 125'000));
  } else if (!name.empty()) {
    tuic::SetCongestionController(conn, name, 0, "");
  }
}

Task<void> Serve(std::shared_ptr<quic::Connection> conn, std::string controller) {
  auto executor = co_await asio::this_coro::executor;
  ChooseController(*conn, controller);
  while (true) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    std::shared_ptr<quic::Stream> stream = std::move(*s);
    Spawn(executor, [stream]() -> Task<void> { co_await Answer(*stream); });
  }
}

// With `spread`, the listener reads on `io` and its connections run on every default worker.
Task<void> RunServer(boost::asio::io_context& io, At at, std::string cert, std::string key,
                     std::string controller, bool spread = false) {
  auto settings = ServerSettings(cert, key);
  if (!settings) co_return;
  udp::socket socket(io, udp::endpoint(at.ip, at.port));
  std::vector<asio::any_io_executor> workers;
  if (spread) {
    auto& all = Workers::Default();
    for (size_t i = 0; i < all.Size(); ++i) workers.push_back(all.At(i).get_executor());
  }
  auto listener = quic::Listener::Listen(io.get_executor(), net::NewUdpConn(std::move(socket)),
                                         settings, quic::Config{}, false, std::move(workers));
  if (!listener) co_return;
  std::printf("listening %u\n", at.port);
  std::fflush(stdout);
  std::shared_ptr<quic::Listener> shared = std::move(*listener);
  while (true) {
    auto conn = co_await shared->Accept();
    if (!conn) co_return;
    // A connection's operations run on its own worker.
    Spawn((*conn)->Executor(), Serve(*conn, controller));
  }
}

Task<void> RunClient(boost::asio::io_context& io, At at, uint64_t bytes) {
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  auto started = std::chrono::steady_clock::now();
  auto conn = co_await quic::Dial(net::NewUdpConn(std::move(socket)), UdpAddr(at), ClientSettings(),
                                  quic::Config{});
  if (!conn) {
    std::fprintf(stderr, "quic_peer: %s\n", conn.error().Text().c_str());
    co_return;
  }
  auto s = (*conn)->OpenStream();
  if (!s) co_return;
  co_await Download(**s, bytes, started);
  (void)(*conn)->CloseWithError(0, "");
  quic::CloseInfo info = co_await (*conn)->Done();
  (void)info;
}

Task<void> RunTlsServer(boost::asio::io_context& io, At at, std::string cert, std::string key) {
  std::shared_ptr<const tls::TlsSettings> settings = ServerSettings(cert, key);
  if (!settings) co_return;
  tcp::acceptor acceptor(io, tcp::endpoint(at.ip, at.port));
  std::printf("listening %u\n", at.port);
  std::fflush(stdout);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    Spawn(io.get_executor(), [settings, socket = std::move(socket)]() mutable -> Task<void> {
      auto conn =
          tls::engine::ServerConn::New(net::NewTcpConn(std::move(socket)), {.settings = settings});
      if (!conn || !co_await (*conn)->Handshake()) co_return;
      co_await Answer(**conn);
    });
  }
}

Task<void> RunTlsClient(boost::asio::io_context& io, At at, uint64_t bytes) {
  auto started = std::chrono::steady_clock::now();
  tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(at.ip, at.port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true));
  auto conn = tls::engine::ClientConn::New(net::NewTcpConn(std::move(socket)),
                                           tls::engine::ClientConfig{.settings = ClientSettings()});
  if (!conn || !co_await (*conn)->Handshake()) {
    std::fprintf(stderr, "quic_peer: the TLS handshake failed\n");
    co_return;
  }
  co_await Download(**conn, bytes, started);
}

// Full handshakes in a closed loop: each of `inflight` loops dials, and once the handshake is
// done closes with code 0 and dials again, until `end`. Adds to `done` and `failed`.
void RunHandshakes(At at, std::chrono::steady_clock::time_point end, std::string alpn, int inflight,
                   std::atomic<int>& done, std::atomic<int>& failed) {
  boost::asio::io_context io;
  auto settings = ClientSettings(alpn);
  quic::Config config;
  config.handshakeTimeout = std::chrono::milliseconds(2000);
  for (int i = 0; i < inflight; ++i) {
    Spawn(io.get_executor(), [&]() -> Task<void> {
      while (std::chrono::steady_clock::now() < end) {
        udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
        auto conn =
            co_await quic::Dial(net::NewUdpConn(std::move(socket)), UdpAddr(at), settings, config);
        if (!conn) {
          ++failed;
          continue;
        }
        ++done;
        (void)(*conn)->CloseWithError(0, "");
      }
    });
  }
  // The closed connections drain after the loops end; the count is taken when they do.
  io.run_until(end);
}

// THREADS threads of RunHandshakes (so that the load client is not what limits the figure);
// prints "handshakes failed seconds".
int Handshakes(At at, double seconds, std::string alpn, int inflight, int threads) {
  auto started = std::chrono::steady_clock::now();
  auto end = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
  std::atomic<int> done = 0, failed = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(threads, 1); ++t) {
    pool.emplace_back([&] { RunHandshakes(at, end, alpn, inflight, done, failed); });
  }
  for (auto& t : pool) t.join();
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d %d %.3f\n", done.load(), failed.load(), elapsed);
  std::fflush(stdout);
  // Connections still draining are not waited for.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: quic_peer server AT CERT KEY [CC] | server-spread AT CERT KEY | client AT BYTES | "
        "tls-server AT "
        "CERT KEY | tls-client AT BYTES | handshakes AT SECONDS ALPN INFLIGHT [THREADS]\n");
    return 2;
  }
  boost::asio::io_context io;
  std::string mode = argv[1];
  At at = ParseAt(argv[2]);
  auto executor = io.get_executor();
  if (mode == "server" && argc >= 5) {
    Spawn(executor, RunServer(io, at, argv[3], argv[4], argc > 5 ? argv[5] : ""));
  } else if (mode == "server-spread" && argc >= 5) {
    Spawn(executor, RunServer(io, at, argv[3], argv[4], "", true));
  } else if (mode == "client") {
    Spawn(executor, RunClient(io, at, std::strtoull(argv[3], nullptr, 10)));
  } else if (mode == "tls-server" && argc >= 5) {
    Spawn(executor, RunTlsServer(io, at, argv[3], argv[4]));
  } else if (mode == "tls-client") {
    Spawn(executor, RunTlsClient(io, at, std::strtoull(argv[3], nullptr, 10)));
  } else if (mode == "handshakes" && argc >= 6) {
    return Handshakes(at, std::atof(argv[3]), argv[4], std::atoi(argv[5]),
                      argc > 6 ? std::atoi(argv[6]) : 1);
  } else {
    return 2;
  }
  io.run();
  return 0;
}
