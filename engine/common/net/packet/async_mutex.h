#pragma once
// A mutual-exclusion lock for coroutines: waiting for it suspends the coroutine, never the
// thread, so it may be held across I/O. Safe from any thread; a waiter resumes on its own
// executor. First come, first served.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tessik::packet {

class AsyncMutex {
 public:
  AsyncMutex();

  boost::asio::awaitable<void> Lock();
  void Unlock();

 private:
  // Holding the lock is holding the one message the channel has room for.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tessik::packet
