// 64 MiB echoed through the HTTP-mask tunnels ("ws", "stream", "poll") against the same
// bytes echoed over a plain loopback TCP connection, same run: the tunnel's cost alone (no
// Sudoku layers inside). Each iteration writes 64 MiB in 64 KiB pieces while reading the echo
// back; the figure counts payload bytes one way.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "common/runtime.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

namespace {

using namespace tessik;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kPiece = 64 << 10;

Task<void> Echo(std::unique_ptr<net::Conn> conn) {
  std::vector<uint8_t> buf(kPiece);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    if (!co_await conn->Write(std::span(buf).first(*n))) break;
  }
  (void)conn->Close();
}

// A loopback listener whose connections are echoed, through the tunnel server when one is
// given (its tunnelled streams echoed), else as they are. Each connection is served on the
// next worker, as the core hands them out.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<sudoku::httpmask::TunnelServer> tunnel)
      : io_(Workers::Default().At(0)),
        acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io_, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    // Accepted sockets send at once, as the core's listeners make them.
    acceptor_->set_option(asio::ip::tcp::no_delay(true));
    auto accept = [acceptor = acceptor_, tunnel]() -> Task<void> {
      for (;;) {
        auto worker = Workers::Default().Next();
        asio::ip::tcp::socket socket(worker);
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto serve = [tunnel, conn = net::NewTcpConn(std::move(socket))]() mutable -> Task<void> {
          if (!tunnel) co_return co_await Echo(std::move(conn));
          auto out = co_await tunnel->HandleConn(std::move(conn));
          if (out.result == sudoku::httpmask::HandleResult::HandleStartTunnel)
            co_await Echo(std::move(out.conn));
          else if (out.conn)
            (void)out.conn->Close();
        };
        Spawn(worker, std::move(serve));
      }
    };
    Spawn(io_.get_executor(), std::move(accept));
  }
  ~EchoServer() {
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

Task<Result<size_t>> EchoOnce(net::Conn& conn, const std::vector<uint8_t>& data) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto writer = [&conn, &data, done]() -> Task<void> {
    for (size_t at = 0; at < kTotal && !*done; at += kPiece)
      if (!co_await conn.Write(std::span(data).subspan(at % data.size(), kPiece))) co_return;
  };
  Spawn(co_await asio::this_coro::executor, std::move(writer));
  std::vector<uint8_t> got(kPiece);
  size_t read = 0;
  while (read < kTotal) {
    auto n = co_await conn.Read(got);
    if (!n) {
      *done = true;
      co_return Fail(n.error());
    }
    read += *n;
  }
  co_return read;
}

void TunnelEcho(benchmark::State& state, std::string mode) {
  std::shared_ptr<sudoku::httpmask::TunnelServer> tunnel;
  if (mode != "plain") {
    sudoku::httpmask::TunnelServerOptions options;
    options.mode = "auto";
    tunnel = sudoku::httpmask::TunnelServer::New(std::move(options));
  }
  EchoServer server(tunnel);
  std::vector<uint8_t> data(4 * kPiece);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The server's address is a literal, as the core's dialer gives it after its DNS cache:
  // no resolver thread per dial.
  auto dial = [](context::ContextPtr, std::string,
                 std::string address) -> Task<Result<std::unique_ptr<net::Conn>>> {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint to(asio::ip::make_address(split->host),
                                     static_cast<uint16_t>(std::stoi(split->port)));
    auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::New("connect: " + ec.message()));
    socket.set_option(asio::ip::tcp::no_delay(true));
    co_return net::NewTcpConn(std::move(socket));
  };
  for (auto _ : state) {
    auto run = [&]() -> Task<Result<size_t>> {
      Result<std::unique_ptr<net::Conn>> conn = Fail("not dialled");
      if (mode == "plain") {
        conn = co_await dial(context::Background(), "tcp", server.Address());
      } else {
        sudoku::httpmask::TunnelDialOptions options;
        options.Mode = mode;
        options.DialContext = dial;
        conn = co_await sudoku::httpmask::DialTunnel(context::Background(), server.Address(),
                                                     std::move(options));
      }
      if (!conn) co_return Fail(conn.error());
      auto n = co_await EchoOnce(**conn, data);
      (void)(*conn)->Close();
      co_return n;
    };
    auto n = BlockOn(Workers::Default().Next(), run());
    if (!n) {
      state.SkipWithError(n.error().Text().c_str());
      break;
    }
  }
  if (tunnel) tunnel->closeAllSessions();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK_CAPTURE(TunnelEcho, plain, std::string("plain"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(TunnelEcho, ws, std::string("ws"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(TunnelEcho, stream, std::string("stream"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(TunnelEcho, poll, std::string("poll"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
