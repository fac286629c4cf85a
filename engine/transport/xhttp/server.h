#pragma once
// The XHTTP server side: a request handler that turns the requests of every mode back into
// stream connections (pairing a session's download with its upload or numbered posts, posts
// put back in order) and hands each to the connection handler.
//
// Sessions are made by the first request that names them; before any VLESS authentication a
// client can hold only so much: at most kMaxSessions live sessions per handler (429 beyond)
// and kMaxBufferedBytes of queued post payloads in all (posts beyond wait, as on a full
// queue).

#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/httpserver/server.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/xhttp/xhttp.h"

namespace tessik::xhttp {

inline constexpr size_t kMaxSessions = 1024;
inline constexpr size_t kMaxBufferedBytes = size_t{64} << 20;

using ConnHandler = std::function<Task<void>(std::unique_ptr<net::Conn> conn)>;

// Fails on a bad range of the settings. `fallback` (may be empty) gets the requests whose path
// lies outside the base path.
Result<httpserver::Handler> NewServerHandler(const Config& config, ConnHandler connHandler,
                                             httpserver::Handler fallback);

// Serves one accepted connection with `handler`: HTTP/1.1, or HTTP/2 by ALPN, prior knowledge
// or the h2c upgrade, with the HTTP/2 idle time-out of 30 s.
Task<void> ServeConn(std::unique_ptr<net::Conn> conn, httpserver::Handler handler);

// Host comparison of the server: letter case and a port suffix do not count.
bool EqualHost(std::string_view a, std::string_view b);

}  // namespace tessik::xhttp
