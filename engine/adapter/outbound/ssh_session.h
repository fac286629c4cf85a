#pragma once
// One SSH client connection on libssh2, run non-blocking over one of the engine's stream
// connections, so that whatever dialled that connection (a dialer proxy included) carries it.
//
// libssh2 reads and writes through callbacks that only touch two in-memory queues; a reader
// and a writer coroutine move the bytes between those queues and the connection. The session,
// its channels and both coroutines live on one worker (the session's home): every libssh2 call
// runs there, so the library is never entered from two threads. A call that would block waits
// for the next change of the queues and is then tried again.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::outbound::sshclient {

struct SessionConfig {
  std::string user;
  std::string password;    // "" offers no password authentication
  std::string privateKey;  // key text; "" offers no public-key authentication
  std::string passphrase;
  std::string hostKeyAlgorithms;  // comma-separated; "" keeps the library's list
  std::string banner;             // the client's version text, "SSH-2.0-..."
  // Decides on the server's host key (its type name and wire encoding) before any
  // authentication is sent.
  std::function<Status(std::string_view type, std::span<const uint8_t> blob)> checkHostKey;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Key exchange, the host-key check and authentication over `conn`, on the calling worker,
// which becomes the session's home. Public-key authentication is tried before the password.
Task<Result<SessionPtr>> StartSession(std::unique_ptr<net::Conn> conn, SessionConfig config);

// A "direct-tcpip" channel to `host` (sent as text, for the server to resolve) and `port`, as
// a stream connection that any worker may use.
Task<Result<std::unique_ptr<net::Conn>>> OpenDirectTcpip(SessionPtr session, std::string host,
                                                         uint16_t port);

// Returns once the session has ended (closed, or its connection failed).
Task<void> WaitSessionEnd(SessionPtr session);

// Ends the session and its connection; from any thread.
Status CloseSession(const SessionPtr& session);

}  // namespace tessik::outbound::sshclient
