#pragma once
// The server's side of the WebSocket stream transport: an upgrade request answered with 101
// and the stream that follows, as WebSocket frames (or raw, in the V2Ray HTTP-upgrade mode
// that sends no key). Early data that the client put in "Sec-WebSocket-Protocol" comes first
// from the stream.

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::httpserver {
class ResponseWriter;
struct Request;
}  // namespace tessik::httpserver

namespace tessik::vmess {

// Errors: "flush response: %w", "hijack failed: ...", "invalid connection, maybe HTTP/2".
Task<Result<std::unique_ptr<net::Conn>>> StreamUpgradedWebsocketConn(httpserver::ResponseWriter& w,
                                                                     httpserver::Request& r);

}  // namespace tessik::vmess
