// The Hysteria version 1 test server as a program, for hysteria_test.py and
// bench/hysteria_link.sh (the product has no version 1 server):
//   hysteria_v1_server IP PORT AUTH [OBFS-KEY [PROTOCOL]]
// Serves on IP:PORT (UDP) with the test certificate, relays each client's streams to their
// destinations and sends to clients under Brutal at the rate their hello declared; PROTOCOL is
// "udp" (the default) or "wechat-video". Prints
// "ready" once listening; runs until SIGTERM or SIGINT.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/socket_conn.h"
#include "testing/hysteria_server.h"

using namespace tessik;
using boost::asio::ip::udp;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: hysteria_v1_server IP PORT AUTH [OBFS-KEY [PROTOCOL]]\n");
    return 2;
  }
  boost::asio::io_context io;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "hysteria_v1_server: bad address %s\n", argv[1]);
    return 2;
  }
  udp::socket socket(io);
  socket.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind({ip, static_cast<uint16_t>(std::atoi(argv[2]))}, ec);
  if (ec) {
    std::fprintf(stderr, "hysteria_v1_server: %s\n", ec.message().c_str());
    return 1;
  }
  testing::HysteriaServerOptions options;
  options.auth = argv[3];
  if (argc > 4) options.obfsKey = argv[4];
  if (argc > 5) options.protocol = argv[5];
  options.brutal = true;
  auto server = testing::HysteriaServer::Start(io.get_executor(), options,
                                               net::NewUdpConn(std::move(socket)));
  if (!server) {
    std::fprintf(stderr, "hysteria_v1_server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server->reset();
    io.stop();
  });
  io.run();
  return 0;
}
