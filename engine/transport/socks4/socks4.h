#pragma once
// The server side of SOCKS4 and its SOCKS4a extension (destination by name): reads the
// request, checks the user id, writes the one 8-byte reply, and gives the destination as
// host:port text. Only CONNECT is served. No shared state; runs in the connection's task.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::auth {
class Authenticator;
}

namespace tessik::socks4 {

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;

// Longest user id and SOCKS4a host name read; a longer one ends the handshake unanswered.
inline constexpr size_t MaxFieldLen = 255;

// "version code mismatched"
const Error& ErrVersionMismatched();
// "command not supported"
const Error& ErrCommandNotSupported();
// "request rejected because the client program and identd report different user-ids"
const Error& ErrRequestIdentdMismatched();
// "user id too long", "host name too long"
const Error& ErrUserIdTooLong();
const Error& ErrHostTooLong();

struct ServerHandshakeResult {
  std::string addr;     // host:port, once the request was read
  uint8_t command = 0;  // once the request's first 8 bytes were read
  std::string user;     // the user id, once read
  Status status;
};

// With an authenticator the user id must pass its Verify with an empty password; a refused
// id still gets the reply with code 93 before the error is returned.
net::Awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& conn,
                                                      const auth::Authenticator* authenticator);

}  // namespace tessik::socks4
