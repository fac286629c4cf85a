#pragma once
// The UDP socket a QUIC protocol server (TUIC, Hysteria2) listens on.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::listener::inner {

// Binds "host:port" (an empty host: every address of both families) on `executor`, with the
// address reused (a failure to set that is only logged). Errors read "listen udp <address>: …".
Result<std::unique_ptr<net::PacketConn>> ListenUdp(const std::string& address,
                                                   boost::asio::any_io_executor executor);

}  // namespace tessik::listener::inner
