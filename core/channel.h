#pragma once
// The one connection to the app and its writer: any task or engine hook hands a whole line to
// `Queue` and returns at once. While nothing is queued an answer is sent at once, as far as the
// socket takes it without waiting; otherwise the channel's writer thread owns the socket's
// write side and writes the queued lines in order, several per system call when they have piled
// up. Pushed lines beyond kPushedBacklog waiting bytes are dropped and counted; answers never
// are. Thread-safe.
//
// Pushed lines never go at once: the writer gathers them for up to kPushedLinger and sends
// them together, so a busy engine (a "request" message per connection) costs its workers no
// system call per message and the app one wake per gathering instead of one per message. An
// answer never waits for that: it takes the gathered lines with it, in order.
//
// The socket is never registered with a worker's event loop: the read loop reads it on its own
// thread and the writer waits for room on its own, so no worker wakes for the app's lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"

namespace tessik::core {

inline constexpr size_t kPushedBacklog = 8 << 20;
inline constexpr std::chrono::milliseconds kPushedLinger{10};

class Channel {
 public:
  // Takes `fd`, a connected stream socket (closed with the channel). `executor` runs the
  // callbacks of written lines.
  Channel(asio::any_io_executor executor, int fd);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  int fd() const { return fd_; }

  // Queues `bytes` (one line without its line feed). `then` runs on the channel's executor
  // once the line was written or its write failed. With `spare`, the room of a line already
  // written comes back through it (empty): a thread that sends a line per connection then
  // builds the next one in it, where it would allocate each line while the writer freed it,
  // which keeps both off the allocator's per-thread cache.
  void Queue(std::string bytes, bool pushed, std::function<void()> then,
             std::string* spare = nullptr);
  // While held, lines are only queued: the read loop holds the channel while it answers a
  // run of lines that arrived together, so that their answers leave in few writes. Release
  // starts the writing of what piled up.
  void Hold();
  void Release();
  // Pushed lines dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Line {
    std::string bytes;   // with its line feed
    size_t sent = 0;     // bytes of it already written: a long line is never shifted
    size_t counted = 0;  // its bytes counted in pushedBytes_ (pushed lines only)
    std::function<void()> then;
  };

  // Writes what the socket takes at once, without waiting; the bytes written (0 on failure).
  size_t SendNow(std::string_view bytes);
  // Writes the fronts of `lines` as far as the socket takes them without waiting, moving the
  // finished ones to `done`; false when the connection failed.
  bool SendLines(std::deque<Line>& lines, std::vector<Line>& done);
  // Waits until the socket takes more; false when the channel goes first.
  bool WaitForRoom();
  // Hands the queue to the writer thread; under mu_.
  void StartWriting();
  // Sends the queue as far as the socket takes it at once, while the writer is idle or only
  // gathering (it then has nothing in flight); under mu_. Written lines go to `done`.
  void SendQueueNow(std::vector<Line>& done);
  // Runs the `then` of written lines; never under mu_.
  void Finished(std::vector<Line>& done);
  // Keeps the room of written lines for Queue's `spare`, as far as there is place; under mu_.
  void Recycle(std::vector<Line>& done);
  void WriteLoop();
  void ReportDrops();

  asio::any_io_executor executor_;
  const int fd_;
  const int wake_;  // an eventfd that ends the writer's wait for room when the channel goes
  // Guards queue_, pushedBytes_, writing_, held_ and stop_; held only to queue or take lines
  // and for a write that never waits (SendNow), never across a waiting one.
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Line> queue_;
  size_t pushedBytes_ = 0;  // bytes of pushed lines queued or being written
  bool writing_ = false;    // the writer owns the write side
  bool held_ = false;
  bool stop_ = false;
  bool gathering_ = false;  // the writer waits for more pushed lines, nothing of it in flight
  bool urgent_ = false;     // an answer is queued: the writer must not gather
  // Written lines' room, empty, for the senders that take it back (Queue's `spare`): at most
  // kSpareLines of at most kSpareRoom bytes each.
  static constexpr size_t kSpareLines = 64;
  static constexpr size_t kSpareRoom = 4096;
  std::vector<std::string> spares_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reported_{0};
  std::thread writer_;
};

}  // namespace tessik::core
