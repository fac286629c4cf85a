// The one translation unit that compiles Asio's non-template code (the engine defines
// BOOST_ASIO_SEPARATE_COMPILATION for itself and everything that links it).
//
// It also makes the reactors' per-socket state in blocks of its own (common/pool/packed_blocks.h):
// the reactor keeps that state for reuse once its socket has closed, so made among
// connections' short-lived blocks it would hold their pages after they have gone. Asio makes
// and destroys the objects of its pools through `object_pool_access`; its member templates are
// specialised for that state here, before the code that uses them, which is compiled in this
// unit alone.

#include <boost/asio/detail/config.hpp>
#include <new>

#include "common/pool/packed_blocks.h"

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* block = tessik::pool::PackedBlocks::SocketStates().Get();
  try {
    return new (block) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    tessik::pool::PackedBlocks::SocketStates().Put(block);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  tessik::pool::PackedBlocks::SocketStates().Put(state);
}

}  // namespace boost::asio::detail

tessik::pool::PackedBlocks& tessik::pool::PackedBlocks::SocketStates() {
  using State = boost::asio::detail::epoll_reactor::descriptor_state;
  // Leaked: reactors of workers that live for the process give their states back at exit, after
  // statics may have gone.
  static auto* const states = new PackedBlocks(sizeof(State), alignof(State));
  return *states;
}
#else
tessik::pool::PackedBlocks& tessik::pool::PackedBlocks::SocketStates() {
  static auto* const states = new PackedBlocks(sizeof(void*), alignof(void*));
  return *states;
}
#endif

#include <boost/asio/impl/src.hpp>
