// One upload stream from the engine's client to the engine's server over TLS on loopback, for
// bench/vmess.sh: plain TLS (what VLESS over TLS rides on) against a gRPC tunnel over TLS:
//
//   gun_stream CERT_PEM KEY_PEM tls|gun SECONDS
//
// The server (its own thread) reads and discards; the client (another thread) writes 32 KiB
// writes for SECONDS. Prints "bps=N bytes=N seconds=S cpu=C", C the CPU seconds of both
// threads while the client wrote (start-up, the trust store and the handshake left out): on a
// busy machine CPU per byte holds steadier than the rate.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/socket_conn.h"
#include "common/runtime.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "context/context.h"
#include "transport/gun/gun.h"
#include "transport/vmess/tls.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::Task;
using ConnPtr = std::unique_ptr<tessik::net::Conn>;

constexpr size_t kWrite = 32 * 1024;

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Task<void> Discard(ConnPtr conn) {
  std::vector<uint8_t> buffer(kWrite);
  while (co_await conn->Read(buffer)) {
  }
  (void)conn->Close();
}

Task<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<const tessik::tls::TlsContext> tls,
                  tessik::gun::ConnHandler gun) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = tessik::tls::TlsConn::Server(tessik::net::NewTcpConn(std::move(socket)), tls);
    if (!conn) continue;
    auto executor = co_await asio::this_coro::executor;
    if (gun) {
      tessik::Spawn(executor, gun(std::move(*conn)));
    } else {
      tessik::Spawn(executor, Discard(std::move(*conn)));
    }
  }
}

// CPU seconds of the whole process so far.
double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Task<void> Upload(tessik::net::Conn& conn, int seconds, uint64_t& sent, double& took,
                  double& cpu) {
  std::vector<uint8_t> data(kWrite, 0x5a);
  const double cpuStart = ProcessCpu();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!co_await conn.Write(data)) break;
    sent += data.size();
  }
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu = ProcessCpu() - cpuStart;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string_view(argv[3]) != "tls" && std::string_view(argv[3]) != "gun")) {
    std::fprintf(stderr, "usage: gun_stream CERT_PEM KEY_PEM tls|gun SECONDS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool gun = std::string_view(argv[3]) == "gun";
  const int seconds = std::stoi(argv[4]);

  auto pair = tessik::tls::X509KeyPair(ReadFile(argv[1]), ReadFile(argv[2]));
  if (!pair) {
    std::fprintf(stderr, "gun_stream: %s\n", pair.error().Text().c_str());
    return 2;
  }
  auto settings = std::make_shared<tessik::tls::TlsSettings>();
  settings->Certificates = {std::make_shared<const tessik::tls::KeyPair>(std::move(*pair))};
  settings->NextProtos = {"h2", "http/1.1"};
  auto context = tessik::tls::TlsContext::NewServer(settings);
  if (!context) {
    std::fprintf(stderr, "gun_stream: %s\n", context.error().Text().c_str());
    return 2;
  }

  asio::io_context serverIo(1);
  tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  tessik::gun::ConnHandler handler;
  if (gun) handler = tessik::gun::NewServerHandler("GunService", Discard, nullptr);
  asio::co_spawn(serverIo, Accept(acceptor, *context, handler), asio::detached);
  std::thread server([&serverIo] { serverIo.run(); });

  auto tls = std::make_shared<tessik::vmess::TLSConfig>();
  tls->Host = "bench.test";
  tls->SkipCertVerify = true;
  tls->ClientFingerprint = "none";
  tls->NextProtos = {gun ? "h2" : "http/1.1"};
  auto dial = [port](tessik::context::ContextPtr, std::string,
                     std::string) -> Task<tessik::Result<ConnPtr>> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tessik::Fail(tessik::Error::New(ec.message()));
    socket.set_option(tcp::no_delay(true));
    co_return tessik::net::NewTcpConn(std::move(socket));
  };

  uint64_t sent = 0;
  double took = 0;
  double cpu = 0;
  std::string failure;
  asio::io_context clientIo(1);
  std::shared_ptr<tessik::gun::Transport> transport;
  asio::co_spawn(
      clientIo,
      [&]() -> Task<void> {
        ConnPtr conn;
        if (gun) {
          tessik::gun::Config config;
          config.Host = "bench.test";
          transport = tessik::gun::Transport::New(dial, tls, config);
          auto stream = co_await transport->Dial();
          if (!stream) {
            failure = stream.error().Text();
            co_return;
          }
          conn = std::move(*stream);
          // The exchange (connection, trust store, handshake, response header) runs in the
          // background; timing starts once it is done, as it does after the plain handshake.
          if (auto* tunnel = dynamic_cast<tessik::gun::Conn*>(conn.get())) {
            if (auto ready = co_await tunnel->Init(); !ready) {
              failure = ready.error().Text();
              co_return;
            }
          }
        } else {
          auto raw = co_await dial(tessik::context::Background(), "tcp", "");
          if (!raw) {
            failure = raw.error().Text();
            co_return;
          }
          auto secured = co_await tessik::vmess::StreamTLSConn(tessik::context::Background(),
                                                               std::move(*raw), *tls);
          if (!secured) {
            failure = secured.error().Text();
            co_return;
          }
          conn = std::move(*secured);
        }
        co_await Upload(*conn, seconds, sent, took, cpu);
        (void)conn->Close();
        if (transport) (void)transport->Close();
      },
      asio::detached);
  clientIo.run();

  asio::post(serverIo, [&acceptor, &serverIo] {
    acceptor.close();
    serverIo.stop();
  });
  server.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "gun_stream: %s\n", failure.c_str());
    return 1;
  }
  std::printf("bps=%.0f bytes=%llu seconds=%.3f cpu=%.3f\n", took > 0 ? sent * 8 / took : 0.0,
              static_cast<unsigned long long>(sent), took, cpu);
  return 0;
}
