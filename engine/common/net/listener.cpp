#include "common/net/listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "common/runtime.h"
#include "common/sync/channel.h"
#include "common/sync/latch.h"

namespace tessik::net {

struct HandleContextListener::State {
  context::ContextPtr ctx;
  context::CancelFunc cancel;
  std::unique_ptr<Listener> listener;
  HandleFunc handle;
  PanicLogFunc panic_log;
  // Unbuffered: a handled connection waits in its task until Accept (or the drain) takes it.
  sync::Channel<std::unique_ptr<Conn>> conns{0};
  std::optional<Error> err;  // written before `conns` is closed, read after
  bool started = false;
  bool closed = false;
  boost::asio::any_io_executor executor;
};

namespace {

void LogPanic(const HandleContextListener::State& st) {
  if (!st.panic_log) return;
  try {
    throw;
  } catch (const std::exception& e) {
    st.panic_log(e.what());
  } catch (...) {
    st.panic_log("unknown failure");
  }
}

Task<void> HandleOne(std::shared_ptr<HandleContextListener::State> st, std::unique_ptr<Conn> conn) {
  try {
    auto handled = co_await st->handle(st->ctx, std::move(conn));
    if (!handled) co_return;  // the handshake failed; the handler closed or dropped it
    std::unique_ptr<Conn> ready = std::move(*handled);
    if (st->conns.IsClosed()) {
      (void)ready->Close();
      co_return;
    }
    // A send refused because `conns` closed meanwhile destroys the connection, which closes it.
    (void)co_await st->conns.Send(std::move(ready));
  } catch (...) {
    LogPanic(*st);
  }
}

Task<void> AcceptLoop(std::shared_ptr<HandleContextListener::State> st) {
  for (;;) {
    auto conn = co_await st->listener->Accept();
    if (!conn) {
      st->err = conn.error();
      st->conns.Close();
      co_return;
    }
    Spawn(st->executor, HandleOne(st, std::move(*conn)));
  }
}

Task<void> Drain(std::shared_ptr<HandleContextListener::State> st) {
  while (auto conn = co_await st->conns.Receive()) {
    std::unique_ptr<Conn> c = std::move(*conn);
    try {
      if (c) (void)c->Close();
    } catch (...) {
      LogPanic(*st);
    }
  }
}

}  // namespace

HandleContextListener::HandleContextListener(context::ContextPtr ctx,
                                             std::unique_ptr<Listener> listener, HandleFunc handle,
                                             PanicLogFunc panic_log)
    : state_(std::make_shared<State>()) {
  auto [child, cancel] = context::WithCancel(ctx);
  state_->ctx = std::move(child);
  state_->cancel = std::move(cancel);
  state_->listener = std::move(listener);
  state_->handle = std::move(handle);
  state_->panic_log = std::move(panic_log);
}

HandleContextListener::~HandleContextListener() {
  if (!state_->closed) (void)Close();
}

std::unique_ptr<Listener> NewHandleContextListener(context::ContextPtr ctx,
                                                   std::unique_ptr<Listener> listener,
                                                   HandleFunc handle, PanicLogFunc panic_log) {
  return std::make_unique<HandleContextListener>(std::move(ctx), std::move(listener),
                                                 std::move(handle), std::move(panic_log));
}

Awaitable<Result<std::unique_ptr<Conn>>> HandleContextListener::Accept() {
  auto st = state_;
  if (!st->started && !st->closed) {
    st->started = true;
    st->executor = co_await boost::asio::this_coro::executor;
    Spawn(st->executor, AcceptLoop(st));
  }
  auto conn = co_await st->conns.Receive();
  if (!conn) co_return Fail(st->err.value_or(ErrNetClosing()));
  co_return std::move(*conn);
}

Status HandleContextListener::Close() {
  auto st = state_;
  st->closed = true;
  st->cancel();
  if (!st->started) {
    st->err = ErrNetClosing();
    st->conns.Close();
  }
  Status result = st->listener->Close();
  // The accept loop ends on the closed listener and closes `conns`; whatever handled
  // connections are still offered are taken and closed here.
  if (st->started) Spawn(st->executor, Drain(st));
  return result;
}

net::Addr HandleContextListener::Addr() const {
  return state_->listener->Addr();
}

namespace {

struct SetupState {
  sync::Latch stopped{1};
};

Task<void> AwaitDone(std::shared_ptr<SetupState> st, context::ContextPtr ctx,
                     std::function<bool()> unregister, std::optional<Error>* err) {
  if (unregister()) co_return;
  (void)co_await st->stopped.Wait();
  if (auto e = ctx->Err(); e && err != nullptr) *err = *e;
}

}  // namespace

Awaitable<SetupDoneFunc> SetupContextForConn(context::ContextPtr ctx, Conn& conn) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<SetupState>();
  Conn* target = &conn;
  // The context may end on any thread; the close runs on the connection's own worker.
  auto unregister = context::AfterFunc(ctx, [executor, target, st] {
    boost::asio::post(executor, [target, st] {
      (void)target->Close();
      st->stopped.CountDown();
    });
  });
  co_return [st, ctx, unregister](std::optional<Error>* err) {
    return AwaitDone(st, ctx, unregister, err);
  };
}

}  // namespace tessik::net
