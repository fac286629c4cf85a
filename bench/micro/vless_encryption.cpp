// VLESS encryption ("mlkem768x25519plus"): full handshakes per second, our client against our
// server in one process over loopback TCP, for X25519, ML-KEM-768 and both, 1-RTT and 0-RTT
// (the ticket of an earlier session). Each iteration is one connection: both handshakes, then
// one byte each way so that the server has opened the client's first record. The padding
// lengths are the default ones; the pauses between padding writes are off, since their
// milliseconds would hide the handshake's own cost.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/base64/base64.h"
#include "common/net/socket_conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"
#include "transport/vless/encryption/encryption.h"

namespace tessik::vless::encryption {
namespace {

namespace tlse = tls::engine;
using boost::asio::ip::tcp;

constexpr std::string_view kPadding = "100-111-1111.0-0-0.50-0-3333";

// The client's and the server's setting for key kinds "x", "m" or "xm".
std::pair<std::string, std::string> Settings(std::string_view kinds, bool zeroRtt) {
  std::string client = std::string("mlkem768x25519plus.native.") + (zeroRtt ? "0rtt" : "1rtt");
  std::string server = "mlkem768x25519plus.native.600s";
  for (char kind : kinds) {
    if (kind == 'x') {
      std::vector<uint8_t> priv(32);
      tlse::RandomBytes(priv);
      auto key = tlse::EcdhKey::FromX25519Private(priv);
      client += "." + base64::Encode((*key)->Public(), base64::RawURLEncoding);
      server += "." + base64::Encode(priv, base64::RawURLEncoding);
    } else {
      std::vector<uint8_t> seed(64);
      tlse::RandomBytes(seed);
      auto pair =
          tlse::mlkem::KeyGenInternal(std::span(seed).first(32), std::span(seed).subspan(32));
      client += "." + base64::Encode(pair.encapsulationKey, base64::RawURLEncoding);
      server += "." + base64::Encode(seed, base64::RawURLEncoding);
    }
  }
  return {client + "." + std::string(kPadding), server + "." + std::string(kPadding)};
}

// One connection: both handshakes and a byte each way. False on any failure.
bool OneSession(boost::asio::io_context& io, tcp::acceptor& acceptor, ClientInstance& client,
                ServerInstance& server) {
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  bool clientOk = false, serverOk = false;
  auto clientSide = [&](std::unique_ptr<net::Conn> raw) -> net::Awaitable<void> {
    auto conn = co_await client.Handshake(std::move(raw));
    if (!conn) co_return;
    uint8_t byte = 1;
    if (!co_await (*conn)->Write({&byte, 1})) co_return;
    auto n = co_await (*conn)->Read({&byte, 1});
    clientOk = n && *n == 1;
  };
  auto serverSide = [&](std::unique_ptr<net::Conn> raw) -> net::Awaitable<void> {
    auto conn = co_await server.Handshake(std::move(raw));
    if (!conn) co_return;
    uint8_t byte = 0;
    auto n = co_await (*conn)->Read({&byte, 1});
    if (!n) co_return;
    serverOk = static_cast<bool>(co_await (*conn)->Write({&byte, 1}));
  };
  boost::asio::co_spawn(io, clientSide(net::NewTcpConn(std::move(a))), boost::asio::detached);
  boost::asio::co_spawn(io, serverSide(net::NewTcpConn(std::move(b))), boost::asio::detached);
  io.run();
  io.restart();
  return clientOk && serverOk;
}

void BM_Handshake(benchmark::State& state, std::string_view kinds, bool zeroRtt) {
  auto [clientText, serverText] = Settings(kinds, zeroRtt);
  auto client = NewClient(clientText);
  auto server = NewServer(serverText);
  if (!client || !server || !*client || !*server) {
    state.SkipWithError("settings refused");
    return;
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // The first session leaves the ticket that 0-RTT sessions use.
  if (!OneSession(io, acceptor, **client, **server)) {
    state.SkipWithError("handshake failed");
    return;
  }
  for (auto _ : state) {
    if (!OneSession(io, acceptor, **client, **server)) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (*server)->Close();
}

BENCHMARK_CAPTURE(BM_Handshake, x25519_1rtt, "x", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, mlkem768_1rtt, "m", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, both_1rtt, "xm", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, x25519_0rtt, "x", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, mlkem768_0rtt, "m", true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessik::vless::encryption
