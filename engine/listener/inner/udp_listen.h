#pragma once
// The UDP socket a QUIC protocol server (TUIC, Hysteria2) listens on, and the hand-over of its
// connections' packets to the tunnel.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::inner {

// Binds "host:port" (an empty host: every address of both families) on `executor`, with the
// address reused (a failure to set that is only logged). Errors read "listen udp <address>: …".
Result<std::unique_ptr<net::PacketConn>> ListenUdp(const std::string& address,
                                                   boost::asio::any_io_executor executor);

// The addresses of a listen setting: "host:port" entries separated by ",", each kept as written
// (an empty entry too, which then fails to bind with its reason).
std::vector<std::string> SplitListen(const std::string& listen);

// One packet of a connection to the tunnel, on the connection's worker, where its flow then
// runs too: a connection's datagrams come in bursts of a whole socket read, which a hand-over
// to another worker's queue would mostly drop; here the connection waits while the flow is
// behind. A coroutine of its own, so that it holds its arguments, not the caller's lambda.
Task<void> HandOffPacketHere(std::shared_ptr<constant::Tunnel> tunnel,
                             tessik::inbound::Additions additions, socks5::Addr target,
                             std::unique_ptr<constant::UDPPacket> packet, std::string user,
                             constant::Type type);

}  // namespace tessik::listener::inner
