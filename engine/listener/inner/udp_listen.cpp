#include "listener/inner/udp_listen.h"

#include <boost/asio/ip/udp.hpp>
#include <charconv>

#include "common/net/host_port.h"
#include "common/net/socket_conn.h"
#include "log/log.h"

namespace tessik::listener::inner {

Result<std::unique_ptr<net::PacketConn>> ListenUdp(const std::string& address,
                                                   boost::asio::any_io_executor executor) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(split.error());
  boost::system::error_code ec;
  auto ip = split->host.empty() ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                : boost::asio::ip::make_address(split->host, ec);
  if (ec) return Fail(Errorf("listen udp {}: invalid address", address));
  int port = -1;
  auto [end, parsed] =
      std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
  if (parsed != std::errc() || end != split->port.data() + split->port.size() || port < 0 ||
      port > 65535) {
    return Fail(Errorf("listen udp {}: invalid port", address));
  }
  boost::asio::ip::udp::socket socket(executor);
  const boost::asio::ip::udp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  socket.open(endpoint.protocol(), ec);
  if (ec) return Fail(Errorf("listen udp {}: {}", address, ec.message()));
  socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) log::Warnln("Failed to Reuse UDP Address: {}", ec.message());
  socket.bind(endpoint, ec);
  if (ec) return Fail(Errorf("listen udp {}: bind: {}", address, ec.message()));
  return std::unique_ptr<net::PacketConn>(net::NewUdpConn(std::move(socket)));
}

std::vector<std::string> SplitListen(const std::string& listen) {
  std::vector<std::string> addresses;
  size_t start = 0;
  while (start <= listen.size()) {
    size_t comma = listen.find(',', start);
    if (comma == std::string::npos) comma = listen.size();
    addresses.push_back(listen.substr(start, comma - start));
    start = comma + 1;
  }
  return addresses;
}

Task<void> HandOffPacketHere(std::shared_ptr<constant::Tunnel> tunnel,
                             tessik::inbound::Additions additions, socks5::Addr target,
                             std::unique_ptr<constant::UDPPacket> packet, std::string user,
                             constant::Type type) {
  if (!user.empty()) additions.push_back(tessik::inbound::WithInUser(std::move(user)));
  auto metadata = tessik::inbound::NewPacket(target.Bytes(), *packet, type, additions);
  co_await tunnel->HandOffUDPPacketHere(std::move(packet), std::move(metadata));
}

}  // namespace tessik::listener::inner
