#pragma once
// Stream listeners, and `HandleContextListener`: a listener that runs a handshake on each
// accepted connection in a task of its own and hands out only the connections whose
// handshake succeeded (the REALITY listener uses it).

#include <functional>
#include <memory>
#include <string>

#include "common/net/conn.h"
#include "context/context.h"

namespace tessik::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; after Close, fails with ErrNetClosing().
  virtual Awaitable<Result<std::unique_ptr<Conn>>> Accept() = 0;
  virtual Status Close() = 0;
  virtual net::Addr Addr() const = 0;
};

using HandleFunc = std::function<Awaitable<Result<std::unique_ptr<Conn>>>(
    context::ContextPtr ctx, std::unique_ptr<Conn> conn)>;
// Receives the text of a failure (exception) caught in a handshake or closing task.
using PanicLogFunc = std::function<void(const std::string& failure)>;

class HandleContextListener final : public Listener {
 public:
  HandleContextListener(context::ContextPtr ctx, std::unique_ptr<Listener> listener,
                        HandleFunc handle, PanicLogFunc panic_log);
  ~HandleContextListener() override;

  // Starts the accept loop on the calling coroutine's worker at the first call, then takes
  // the next handled connection; once the loop has ended, returns its error.
  Awaitable<Result<std::unique_ptr<Conn>>> Accept() override;
  // Cancels running handshakes, closes the wrapped listener (its result is returned) and
  // closes every handled connection nobody took.
  Status Close() override;
  net::Addr Addr() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<Listener> NewHandleContextListener(context::ContextPtr ctx,
                                                   std::unique_ptr<Listener> listener,
                                                   HandleFunc handle, PanicLogFunc panic_log);

// Ties `conn` to `ctx` for the length of a handshake: until the returned done function is
// awaited, the end of `ctx` closes `conn` (on the calling coroutine's worker). Awaiting
// done(&err) unregisters that; when the close already happened it waits for it and, when
// `err` is given, replaces the caller's error with the context's error. Call done on every
// way out of the handshake; `conn` must outlive that call.
using SetupDoneFunc = std::function<Awaitable<void>(std::optional<Error>* err)>;
Awaitable<SetupDoneFunc> SetupContextForConn(context::ContextPtr ctx, Conn& conn);

}  // namespace tessik::net
