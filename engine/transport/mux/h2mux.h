#pragma once
// An h2mux session: HTTP/2 over the underlying connection (cleartext, prior knowledge). The
// client opens each stream as a CONNECT request to "localhost" whose request body carries the
// stream's upstream bytes; the server answers 200 and its response body carries the
// downstream. The stream request and response of the multiplexing protocol travel inside, as
// the first bytes of each direction. Any other status ends the stream with
// "unexpected status: <code>".
//
// A session and its streams belong to the worker that made it.

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/mux/mux.h"

namespace tessik::mux::h2mux {

// The authority of every stream's request.
inline constexpr std::string_view Authority = "localhost";

Task<Result<std::shared_ptr<Session>>> NewSession(std::unique_ptr<net::Conn> conn, bool client);

}  // namespace tessik::mux::h2mux
