#pragma once
// The engine's HTTP/3 server side (RFC 9114, nghttp3): the requests of accepted QUIC
// connections served by the same handlers as over HTTP/1.1 and HTTP/2 (server.h).
//
// Every request runs the handler in a task of its own on the connection's worker; its body
// streams in, the response body streams out under QUIC flow control, and the response ends
// when the handler returns. Request.Proto is "HTTP/3.0"; a CONNECT request carries only its
// authority (Host), with an empty RequestURI. Hijack is not offered; protocols that need a
// raw stream take it with `StreamHijacker` before HTTP/3 sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/httpserver/server.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::httpserver {

struct Http3ServerOptions {
  // Largest request header block accepted.
  size_t MaxHeaderBytes = 1 << 20;
  // Requests a client may have open at once.
  uint64_t MaxIncomingStreams = 100;
  // Sees the first varint of every new bidirectional stream of the client before HTTP/3 does
  // (HTTP/3 frame types there are HEADERS and the like; a protocol may claim another value).
  // Returning true takes the stream: the server forgets it. `rest` are the bytes after the
  // varint that were already read from the stream (they come before what a read gives).
  std::function<bool(uint64_t type, std::shared_ptr<quic::Stream>& stream,
                     std::span<const uint8_t> rest)>
      StreamHijacker;
};

// Serves HTTP/3 on `conn` (ALPN "h3", accepted by a listener) until it ends. Returns when
// every handler task of the connection has returned. Called on the connection's worker.
Task<void> ServeHttp3(std::shared_ptr<quic::Connection> conn, Handler handler,
                      Http3ServerOptions options = {});

// Accepts connections from `listener` and serves each in a task of its own, until accepting
// fails (the listener closed).
Task<void> ServeHttp3Listener(std::shared_ptr<quic::Listener> listener, Handler handler,
                              Http3ServerOptions options = {});

}  // namespace tessik::httpserver
