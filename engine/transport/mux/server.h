#pragma once
// The server's side of the multiplexing protocol: a connection that a client dialed to the
// marker destination carries a session; each stream of it names its destination in its stream
// request and is handed on as a stream or, with the UDP flag, as a packet connection. The
// status byte of success goes out in front of the first bytes the server writes on a stream.
//
// A session and its streams run on the worker of the task that serves it.

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/mux/mux.h"

namespace tessik::mux {

struct ServerHandler {
  // One stream, in a task of its own; the stream is the callee's.
  std::function<Task<void>(std::unique_ptr<net::Conn> stream, socks5::Addr destination)> stream;
  // One UDP stream as a packet connection, in a task of its own.
  std::function<Task<void>(std::unique_ptr<net::PacketConn> packets, socks5::Addr destination)>
      packets;
  // Answers a client's Brutal exchange (refused when off) and sets the agreed rate.
  BrutalOptions brutal;
};

// Datagrams of a UDP stream. Larger than the buffer given to a read, a datagram is dropped
// whole and the next one read.
std::unique_ptr<net::PacketConn> NewServerPacketStream(std::unique_ptr<net::Conn> stream,
                                                       StreamRequest request);
// A TCP stream with the success status written in front of the first write.
std::unique_ptr<net::Conn> NewServerStream(std::unique_ptr<net::Conn> stream);

// Reads the session request from `conn` (owned), then serves the session until it ends.
Task<Status> ServeSession(std::unique_ptr<net::Conn> conn, ServerHandler handler);

}  // namespace tessik::mux
