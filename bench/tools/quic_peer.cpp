// Our QUIC pair for bench/quic.sh:
//   quic_peer server PORT CERT KEY        serves each stream the byte count it asks for
//   quic_peer client PORT BYTES           asks for BYTES on one stream, prints "bytes seconds"
// The request is 8 bytes, big endian; the answer that many zero bytes and FIN.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/quic/quic.h"
#include "component/tls/certificate.h"

using namespace tessik;
using boost::asio::ip::udp;

namespace {

Task<void> Serve(std::shared_ptr<quic::Connection> conn) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    std::shared_ptr<quic::Stream> stream = std::move(*s);
    auto one = [stream]() -> Task<void> {
      uint8_t ask[8];
      if (!co_await net::ReadFull(*stream, ask)) co_return;
      uint64_t n = 0;
      for (uint8_t b : ask) n = n << 8 | b;
      std::vector<uint8_t> chunk(256 * 1024);
      while (n > 0) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(n, chunk.size()));
        if (!co_await stream->Write(std::span<const uint8_t>(chunk.data(), part))) co_return;
        n -= part;
      }
      (void)stream->CloseWrite();
      std::vector<uint8_t> rest(16);
      (void)co_await stream->Read(rest);
    };
    Spawn(executor, std::move(one));
  }
}

Task<void> RunServer(boost::asio::io_context& io, uint16_t port, std::string cert,
                     std::string key) {
  auto pair = tls::LoadX509KeyPair(cert, key);
  if (!pair) {
    std::fprintf(stderr, "quic_peer: %s\n", pair.error().Text().c_str());
    co_return;
  }
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  settings->NextProtos = {"bench"};
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  auto listener = quic::Listener::Listen(io.get_executor(), net::NewUdpConn(std::move(socket)),
                                         settings);
  if (!listener) co_return;
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  std::shared_ptr<quic::Listener> shared = std::move(*listener);
  while (true) {
    auto conn = co_await shared->Accept();
    if (!conn) co_return;
    Spawn(io.get_executor(), Serve(*conn));
  }
}

Task<void> RunClient(boost::asio::io_context& io, uint16_t port, uint64_t bytes) {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->InsecureSkipVerify = true;
  settings->NextProtos = {"bench"};
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto started = std::chrono::steady_clock::now();
  auto conn = co_await quic::Dial(net::NewUdpConn(std::move(socket)),
                                  net::Addr::Udp(net::IpAddr::V4Loopback(), port), settings,
                                  quic::Config{});
  if (!conn) {
    std::fprintf(stderr, "quic_peer: %s\n", conn.error().Text().c_str());
    co_return;
  }
  auto s = (*conn)->OpenStream();
  if (!s) co_return;
  uint8_t ask[8];
  for (int i = 0; i < 8; ++i) ask[i] = static_cast<uint8_t>(bytes >> (8 * (7 - i)));
  (void)co_await (*s)->Write(ask);
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  while (true) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    got += *n;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(got), seconds);
  (void)(*conn)->CloseWithError(0, "");
  quic::CloseInfo info = co_await (*conn)->Done();
  (void)info;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: quic_peer server PORT CERT KEY | client PORT BYTES\n");
    return 2;
  }
  boost::asio::io_context io;
  std::string mode = argv[1];
  auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (mode == "server" && argc >= 5) {
    Spawn(io.get_executor(), RunServer(io, port, argv[3], argv[4]));
  } else if (mode == "client") {
    Spawn(io.get_executor(), RunClient(io, port, std::strtoull(argv[3], nullptr, 10)));
  } else {
    return 2;
  }
  io.run();
  return 0;
}
