#pragma once
// An asio operation that the awaiting coroutine starts itself, completing straight into its
// frame with its results as one tuple: `co_await Direct{[&](auto&& token) { return
// timer.async_wait(std::forward<decltype(token)>(token)); }}`, where `start(completion)` starts
// it. use_awaitable would start it from a coroutine of its own, a second frame that lives as long
// as the operation is pending (about 190 bytes for every idle socket's wait, and an allocation
// for every read, write and timer wait).
//
// PooledDirect is the same with the operation's state from the frame pool (common/pool/frames.h)
// instead of asio's per-thread cache, which keeps two blocks and mallocs for a third operation
// pending at once: for the waits that come and go with every wake-up of a busy connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <type_traits>
#include <utility>

#include "common/pool/frames.h"

namespace tessik {

template <typename Start, bool Pooled = false>
struct Direct {
  Start start;
  // Asio calls this with a probe (to learn the completion) or with the handler of the awaiting
  // frame, which moves into the tuple's handler; never with the frame itself, which it offers to
  // any callable too.
  template <typename Token>
  requires(!std::is_pointer_v<std::decay_t<Token>>) auto operator()(Token&& token) {
    using T = std::decay_t<Token>;
    namespace asio = boost::asio;
    if constexpr (std::is_same_v<T, asio::detail::async_operation_probe> ||
                  std::is_same_v<T, asio::detail::completion_signature_probe>) {
      return start(asio::as_tuple(std::forward<Token>(token)));
    } else if constexpr (Pooled) {
      // as_tuple over a handler would copy it, and the frame's handler only moves.
      return start(asio::bind_allocator(pool::FrameAllocator<void>(),
                                        asio::detail::as_tuple_handler<T>(std::move(token))));
    } else {
      return start(asio::detail::as_tuple_handler<T>(std::move(token)));
    }
  }
};
template <typename Start>
Direct(Start) -> Direct<Start>;

template <typename Start>
struct PooledDirect : Direct<Start, true> {};
template <typename Start>
PooledDirect(Start) -> PooledDirect<Start>;

}  // namespace tessik
