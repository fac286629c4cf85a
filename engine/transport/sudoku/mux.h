#pragma once
// A Sudoku session connection carrying many TCP streams: the client announces it with a KIP
// message of type 17 (empty) and then opens one multiplex stream per proxied connection, its
// open payload the target as a Sudoku address; the server accepts the streams and reads each
// target from that payload.

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "context/context.h"
#include "transport/sudoku/multiplex/session.h"

namespace tessik::sudoku {

// The session lives on the worker that started it; dials, streams and Close may come from any
// worker and are carried over to that one.
class MultiplexClient {
 public:
  MultiplexClient(std::shared_ptr<multiplex::Session> sess, asio::any_io_executor home)
      : sess_(std::move(sess)), home_(std::move(home)) {}
  // One stream to `target` (host:port).
  Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx, std::string target);
  Status Close();
  bool IsClosed() const;

 private:
  std::shared_ptr<multiplex::Session> sess_;
  asio::any_io_executor home_;
};

// Announces multiplexing on `conn` (the session connection after the handshake) and starts the
// client session over it; `conn` is closed on failure.
Task<Result<std::unique_ptr<MultiplexClient>>> StartMultiplexClient(
    std::unique_ptr<net::Conn> conn);

class MultiplexServer {
 public:
  explicit MultiplexServer(std::shared_ptr<multiplex::Session> sess) : sess_(std::move(sess)) {}
  struct Accepted {
    std::unique_ptr<net::Conn> stream;
    std::string target;
  };
  // The next stream with its target; a stream whose open payload is no address is closed and
  // its decoding error returned.
  Task<Result<Accepted>> AcceptTCP();
  Status Close();

 private:
  std::shared_ptr<multiplex::Session> sess_;
};

// The server side, after the session message of type 17 was read.
Task<Result<std::unique_ptr<MultiplexServer>>> AcceptMultiplexServer(
    std::unique_ptr<net::Conn> conn);

}  // namespace tessik::sudoku
