#include "common/net/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/net/copy.h"
#include "common/net/deadline/deadline.h"
#include "common/net/socket_conn.h"
#include "common/run_on.h"
#include "common/runtime.h"

namespace tessik::net {

namespace {

// Shared by Relay and its right-to-left task: either may be the last to go
// (Relay's frame can be destroyed while the task still runs when a worker shuts
// down).
struct RelayState {
  RelayState(std::unique_ptr<Conn> l, std::unique_ptr<Conn> r, const asio::any_io_executor& ex)
      : left(std::move(l)), right(std::move(r)), finished(ex) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  std::unique_ptr<Conn> left;
  std::unique_ptr<Conn> right;
  // Both directions run on one worker, so a plain flag and a timer cancelled as
  // the wake-up signal are enough to hand over "right to left has ended"; no
  // lock, no allocation.
  asio::steady_timer finished;
  bool done = false;      // right to left has ended
  bool leftDone = false;  // left to right has ended
};

// Whether closing `conn` ends its stream as half-closing it would: a plain socket whose reads
// have ended sends the same FIN on close (nothing unread that would turn it into a reset).
bool CloseSendsTheFin(Conn& conn) {
  for (Layer* l = &conn; l != nullptr; l = l->Upstream()) {
    if (LayerCast<WriteCloser>(l) != nullptr) return LayerCast<TcpConn>(l) != nullptr;
  }
  return false;
}

// What follows the copy of one direction into `destination`. `otherEnded`: the opposite
// direction has ended, so both connections are closed next. Each direction awaits Copy itself:
// a task frame of its own around it would cost an allocation per direction and connection.
void EndOneWay(Conn& destination, const Result<int64_t>& copied, bool otherEnded) {
  if (!copied) {
    (void)destination.Close();
    return;
  }
  // The close that follows at once sends the FIN: one system call per connection fewer.
  if (otherEnded && CloseSendsTheFin(destination)) return;
  closeWrite(destination);
}

// Right is the side just dialled: its peer mostly speaks only once asked. Left is the side of
// the user's program, which takes what it receives more cheaply from memory than spliced, and
// whose first bytes (a request) are mostly too few to be worth a pipe.
constexpr CopyOptions kLeftToRight{.closes_destination_at_end = true, .start_through_memory = true};
constexpr CopyOptions kRightToLeft{
    .closes_destination_at_end = true, .source_idle_at_start = true, .copy_through_memory = true};

// The right-to-left direction, the bottom of a stack of its own (StartHere: without a spawned
// task's entry, which every idle relay would keep). Relay's own task counts as the worker's work
// while this one runs, as it waits for this one's end; and nothing escapes it.
DetachedStack CopyBack(std::shared_ptr<RelayState> state) {
  try {
    auto copied = co_await Copy(*state->left, *state->right, kRightToLeft);
    EndOneWay(*state->left, copied, state->leftDone);
  } catch (...) {
    (void)state->left->Close();
  }
  state->done = true;
  state->finished.cancel();
}

// Closes left and then right when Relay leaves by any way.
struct CloseBoth {
  RelayState* state;
  ~CloseBoth() {
    (void)state->left->Close();
    (void)state->right->Close();
  }
};

}  // namespace

void closeWrite(Conn& conn) {
  if (WriteCloser* closer = FindWriteCloser(&conn)) {
    (void)closer->CloseWrite();
    return;
  }
  (void)conn.Close();
}

bool NeedHandshake(const Layer* value) {
  auto* early = FindCapability<EarlyConn>(const_cast<Layer*>(value));
  return early != nullptr && early->NeedHandshake();
}

std::unique_ptr<Conn> NewDeadlineConn(std::unique_ptr<Conn> conn) {
  const Conn* reader = UnwrapReader(conn.get());
  // A pipe keeps deadlines of its own, and a second wrapper would only add a task per read.
  if (deadline::IsPipe(conn.get()) || deadline::IsPipe(reader)) return conn;
  if (deadline::IsConn(conn.get()) || deadline::IsConn(reader)) return conn;
  return deadline::NewConn(std::move(conn));
}

namespace {

Awaitable<void> RelayHere(std::unique_ptr<Conn> left, std::unique_ptr<Conn> right) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(std::move(left), std::move(right), executor);
  CloseBoth close_both{state.get()};

  StartHere(executor, CopyBack(state));

  auto copied = co_await Copy(*state->right, *state->left, kLeftToRight);
  EndOneWay(*state->right, copied, state->done);
  state->leftDone = true;
  if (!state->done) {
    co_await state->finished.async_wait(asio::as_tuple(asio::deferred));
  }
}

// Where the relay of `left` and `right` runs when not here: the home worker of right, once
// left (a plain socket of this worker) has moved there.
std::optional<asio::any_io_executor> MoveLeftHome(Conn& left, Conn& right,
                                                  const asio::any_io_executor& here) {
  auto* home = FindCapability<HomeWorker>(&right);
  if (home == nullptr) return std::nullopt;
  auto executor = home->HomeExecutor();
  if (SameWorker(executor, here)) return std::nullopt;
  auto* socket = LayerCast<TcpConn>(&left);
  if (socket == nullptr || !socket->MoveTo(executor)) return std::nullopt;
  return executor;
}

}  // namespace

Awaitable<void> Relay(std::unique_ptr<Conn> left, std::unique_ptr<Conn> right) {
  auto here = co_await asio::this_coro::executor;
  if (auto home = MoveLeftHome(*left, *right, here)) {
    co_await asio::co_spawn(*home, RelayHere(std::move(left), std::move(right)),
                            asio::use_awaitable);
    co_return;
  }
  co_await RelayHere(std::move(left), std::move(right));
}

}  // namespace tessik::net
