#pragma once
// The server of the VMess multiplexing ("Mux.Cool"): sub-connections of one stream, each
// opened by a frame naming its network and destination, carried in frames of its session id
// and ended by an end frame. Every frame: a 2-byte metadata length, the metadata (session id,
// status 1 new / 2 keep / 3 end / 4 keep-alive, option bit 1 for data, and for a new frame the
// network, port and address), then with the data bit a 2-byte length and the data.
//
// A session and its sub-connections run on the worker of the task that serves it.

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::vmess {

struct MuxCoolHandler {
  // One TCP sub-connection, in a task of its own.
  std::function<Task<void>(std::unique_ptr<net::Conn> stream, net::SocksAddress destination)>
      stream;
  // One UDP sub-connection as a packet connection, in a task of its own.
  std::function<Task<void>(std::unique_ptr<net::PacketConn> packets, net::SocksAddress destination)>
      packets;
};

// Serves the session on `conn` until it ends or a frame is malformed (metadata beyond 512
// bytes, an address that does not fit, an unknown status); then every sub-connection ends.
Task<Status> ServeMuxCool(std::unique_ptr<net::Conn> conn, MuxCoolHandler handler);

}  // namespace tessik::vmess
