#include "testing/shadowsocks_peers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>

#include "common/net/socket_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Result<LibevPeer> StartLibev(const std::string& program, std::vector<std::string> args,
                             const TempDir& dir, const std::string& name) {
  auto path = FindProgram(program);
  if (!path) return Fail(program + " is not installed");
  // These programs print their listening line before they bind: one that lost its port to
  // another program in between gives up, and starts again on another port.
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    LibevPeer peer;
    peer.port = FreeLoopbackPort();
    std::vector<std::string> argv{*path};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : argv) {
      if (a == "PORT") a = std::to_string(peer.port);
    }
    auto process = PeerProcess::Start(argv, dir.path() + "/" + name + ".log");
    if (!process) return Fail(process.error());
    peer.process = std::move(*process);
    // The log line and the kernel's socket table, not a probe connection: a tunnel would carry
    // a probe on to the server. Connections to the peer still retry a refusal (DialTcp).
    auto listening = peer.process->WaitForPortLine("listening at 127.0.0.1:");
    if (!listening) return Fail(listening.error().Text() + "\n" + peer.process->Log());
    auto bound = peer.process->WaitListening(peer.port);
    if (bound) return peer;
    failures += bound.error().Text() + "\n";
  }
  return Fail(program + " could not listen: " + failures);
}

Task<Result<std::unique_ptr<net::Conn>>> DialTcp(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::unique_ptr<net::Conn>(net::NewTcpConn(std::move(socket)));
    if (ec != asio::error::connection_refused || attempt == 50) {
      co_return Fail(Error::FromCode(ec));
    }
    (void)co_await SleepFor(100ms);
  }
}

Task<Result<std::vector<uint8_t>>> EchoThrough(net::Conn& conn, std::span<const uint8_t> data) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> writeError;
  bool written = false;
  Spawn(executor, [&]() -> Task<void> {
    if (auto w = co_await conn.Write(data); !w) writeError = w.error();
    written = true;
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(65536);
  std::optional<Error> readError;
  while (got.size() < data.size()) {
    auto n = co_await conn.Read(buffer);
    if (!n) {
      readError = n.error();
      (void)conn.Close();
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + *n);
  }
  // The writer refers to this frame: it ends first.
  co_await Until([&] { return written; });
  if (writeError) co_return Fail(*writeError);
  if (readError) co_return Fail(*readError);
  co_return got;
}

}  // namespace tessik::testing
