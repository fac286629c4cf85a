#pragma once
// The UDP socket a QUIC protocol server (TUIC, Hysteria2) listens on.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::listener::inner {

// Binds "host:port" (an empty host: every address of both families) on `executor`, with the
// address reused (a failure to set that is only logged). Errors read "listen udp <address>: …".
Result<std::unique_ptr<net::PacketConn>> ListenUdp(const std::string& address,
                                                   boost::asio::any_io_executor executor);

// The addresses of a listen setting: "host:port" entries separated by ",", each kept as written
// (an empty entry too, which then fails to bind with its reason).
std::vector<std::string> SplitListen(const std::string& listen);

}  // namespace tessik::listener::inner
