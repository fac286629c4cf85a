#include "common/net/packet/async_mutex.h"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessik::packet {

// The channel's own executor only tracks work; waiters resume on their coroutine's executor.
AsyncMutex::AsyncMutex() : slot_(boost::asio::system_executor(), 1) {}

boost::asio::awaitable<void> AsyncMutex::Lock() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
}

void AsyncMutex::Unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tessik::packet
