#pragma once
// The one connection to the app and its writer: any task or engine hook hands a whole line to
// `Queue` and returns at once. While nothing is queued a line is sent at once, as far as the
// socket takes it without waiting; otherwise one write loop at a time owns the socket's write
// side and writes the queued lines in order, several per system call when they have piled up.
// Pushed lines beyond kPushedBacklog waiting bytes are dropped and counted; answers never are.
// Thread-safe.

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/runtime.h"

namespace tessik::core {

using Socket = asio::generic::stream_protocol::socket;

inline constexpr size_t kPushedBacklog = 8 << 20;

class Channel {
 public:
  Channel(asio::any_io_executor executor, Socket socket)
      : executor_(std::move(executor)), socket_(std::move(socket)) {}

  const asio::any_io_executor& executor() const { return executor_; }
  Socket& socket() { return socket_; }

  // Queues `bytes` (one line without its line feed). `then` runs on the channel's executor
  // once the line was written or its write failed.
  void Queue(std::string bytes, bool pushed, std::function<void()> then);
  // While held, lines are only queued: the read loop holds the channel while it answers a
  // run of lines that arrived together, so that their answers leave in few writes. Release
  // starts the writing of what piled up.
  void Hold();
  void Release();
  // Pushed lines dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Line {
    std::string bytes;  // with its line feed
    bool pushed = false;
    std::function<void()> then;
  };

  // Writes what the socket takes at once, without waiting; the bytes written (0 on failure).
  size_t SendNow(std::string_view bytes);
  Task<void> WriteLoop();
  void ReportDrops();

  asio::any_io_executor executor_;
  Socket socket_;
  // Guards queue_, pushedBytes_, writing_ and held_; held only to queue or take lines and for a
  // write that never waits (SendNow), never across a waiting one.
  std::mutex mu_;
  std::deque<Line> queue_;
  size_t pushedBytes_ = 0;  // bytes of pushed lines queued or being written
  bool writing_ = false;
  bool held_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reported_{0};
};

}  // namespace tessik::core
