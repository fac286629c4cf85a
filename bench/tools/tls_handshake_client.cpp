// Full TLS handshakes of the engine against a server for a while, one after another; prints
// the handshakes per second of this process's user CPU time, the figure `openssl s_time -new`
// reports for OpenSSL's own client.
// Usage: tls_handshake_client PORT SECONDS [FINGERPRINT]

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/net/socket_conn.h"
#include "component/tls/engine/conn.h"
#include "component/tls/fingerprint.h"
#include "testing/run_task.h"

using namespace tessik;
using asio::ip::tcp;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls_handshake_client PORT SECONDS [FINGERPRINT]\n");
    return 2;
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(argv[1]));
  double seconds = std::stod(argv[2]);
  tls::HelloIdentity identity;
  if (argc > 3) identity = tls::GetFingerprint(argv[3]).first;
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = "localhost";
  settings->InsecureSkipVerify = true;  // as s_time, which does not verify either
  settings->SessionTicketsDisabled = true;
  int done = 0, failed = 0;
  double cpuStart = CpuSeconds();
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    bool ok = testing::RunTask([&]() -> Task<bool> {
      auto executor = co_await asio::this_coro::executor;
      tcp::socket socket(executor);
      auto [ec] =
          co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      auto conn = tls::engine::ClientConn::New(
          net::NewTcpConn(std::move(socket)),
          tls::engine::ClientConfig{.settings = settings, .identity = identity});
      if (!conn) co_return false;
      bool handshake = (co_await (*conn)->Handshake()).has_value();
      (void)co_await (*conn)->CloseNotify();
      co_return handshake;
    }());
    ok ? ++done : ++failed;
  }
  double cpu = CpuSeconds() - cpuStart;
  std::printf("%d handshakes, %d failed, %.1f handshakes/user-second\n", done, failed,
              cpu > 0 ? done / cpu : 0.0);
  return failed > done ? 1 : 0;
}
