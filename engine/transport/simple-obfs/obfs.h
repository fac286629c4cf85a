#pragma once
// The client side of simple-obfs, the obfuscating plug-in of Shadowsocks (and Snell).
//   HTTP mode: the first write goes out as the body of a GET request that asks for a WebSocket
//   upgrade; the server's first reply is read to the end of its header block, which is
//   dropped; then both directions pass straight through.
//   TLS mode: the first piece goes out inside a TLS 1.2 ClientHello (as its session ticket),
//   later pieces as application-data records; replies are read record by record, the server's
//   first flight losing a fixed 105-byte prefix, every later record its 3-byte type and
//   version. No TLS cryptography is performed.
// One wrapper per connection. A reading task and a writing task may use one at the same time:
// the two directions share no state.

#include <memory>
#include <string>

#include "common/net/conn.h"

namespace tessik::obfs {

// `host` names the site the request pretends to fetch; `port` is the server port as text (a
// Host line without port only for exactly "80").
std::unique_ptr<net::Conn> NewHTTPObfs(std::unique_ptr<net::Conn> conn, std::string host,
                                       std::string port);

// `server` goes into the hello's server-name extension.
std::unique_ptr<net::Conn> NewTLSObfs(std::unique_ptr<net::Conn> conn, std::string server);

// The ClientHello carrying `data` (at most MaxHelloData(server.size()) bytes).
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server);
// Data bytes a hello with a server name of `serverLen` bytes may carry: the hello then stays
// within one TLS record (16384 bytes), which the server reads in one piece.
size_t MaxHelloData(size_t serverLen);

}  // namespace tessik::obfs
