#include "core/channel.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "log/log.h"

namespace tessik::core {

void Channel::Queue(std::string bytes, bool pushed, std::function<void()> then) {
  bytes.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (!writing_ && !held_ && !then) {
      // Nothing is being written: the line usually fits the socket's buffer at once, which
      // spares each answer a hop through the executor and a write operation. Only what did
      // not fit is queued, so lines still go out whole and in order.
      const size_t sent = SendNow(bytes);
      if (sent == bytes.size()) return;
      bytes.erase(0, sent);
    }
    if (pushed) {
      if (pushedBytes_ + bytes.size() > kPushedBacklog) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      pushedBytes_ += bytes.size();
    }
    queue_.push_back(Line{std::move(bytes), pushed, std::move(then)});
    if (writing_ || held_) return;
    writing_ = true;
  }
  Spawn(executor_, WriteLoop());
}

void Channel::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Channel::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
    if (writing_ || queue_.empty()) return;
    writing_ = true;
  }
  Spawn(executor_, WriteLoop());
}

size_t Channel::SendNow(std::string_view bytes) {
  // Non-blocking and without SIGPIPE: a gone app makes it fail, and the queued path (which
  // ignores write failures) takes the line.
  const ssize_t n =
      ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Writes what is queued, in order, until the queue is empty. Only one runs at a time
// (`writing_`), so it owns the socket's write side.
Task<void> Channel::WriteLoop() {
  std::vector<Line> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        lock.unlock();
        ReportDrops();
        co_return;
      }
      // A bounded gather list per system call keeps one write from pinning a huge backlog.
      size_t bytes = 0;
      while (!queue_.empty() && batch.size() < 64 && bytes < (1 << 20)) {
        bytes += queue_.front().bytes.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    buffers.clear();
    for (const auto& line : batch) buffers.push_back(asio::buffer(line.bytes));
    // A failed write is not reported; the next line is tried as usual (it fails as fast once
    // the app has gone, and the read loop ends the process then).
    co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    size_t pushed = 0;
    for (const auto& line : batch) {
      if (line.pushed) pushed += line.bytes.size();
    }
    {
      std::lock_guard lock(mu_);
      pushedBytes_ -= pushed;
    }
    for (auto& line : batch) {
      if (line.then) line.then();
    }
  }
}

// Tells the log, once the backlog has drained, how many pushed lines were lost. Never under
// mu_: the log line itself may come back here as a pushed message.
void Channel::ReportDrops() {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const uint64_t reported = reported_.exchange(dropped, std::memory_order_relaxed);
  if (dropped > reported) {
    log::Warnln("[APP] {} pushed messages dropped while the app was not reading",
                dropped - reported);
  }
}

}  // namespace tessik::core
