#pragma once
// A yamux session: frames of a 12-byte header (version 0, type: data 0, window update 1,
// ping 2, go away 3; flags: SYN 1, ACK 2, FIN 4, RST 8; stream id; length; all big-endian)
// and, for data, the payload. Each direction of a stream has a 256 KiB window the receiver
// widens with window updates as it reads; a sender waits while the window is used up. The
// client opens odd ids from 1, the server even ids from 2. At most 256 streams the peer opened
// wait to be accepted; one opened beyond them is reset at once.
//
// A session and its streams belong to the worker that made it (its receive task runs there).

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/mux/mux.h"

namespace tessik::mux::yamux {

inline constexpr uint32_t InitialWindow = 256 * 1024;

// "yamux: protocol error": a frame that breaks the protocol ends the session.
const Error& ErrProtocol();

Task<Result<std::shared_ptr<Session>>> NewSession(std::unique_ptr<net::Conn> conn, bool client);

}  // namespace tessik::mux::yamux
