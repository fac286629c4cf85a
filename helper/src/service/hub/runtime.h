#pragma once
// The helper's asynchronous runtime: one I/O context per worker thread (one worker per logical
// processor by default) for the connections, and a small pool of threads for the work that
// blocks (copying and hashing programs, creating and waiting for processes). Thread-safe.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tessik::helper::hub {

class Runtime {
 public:
  // Starts the threads; a text saying why when the system refuses. 0 workers: one per logical
  // processor.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next worker's context, in turn.
  boost::asio::io_context& nextWorker();
  boost::asio::thread_pool& blockingPool() { return *blocking_; }
  // Lets the workers finish what they hold and joins every thread. Idempotent.
  void shutdown();

 private:
  Runtime() = default;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::atomic<size_t> next_{0};
};

}  // namespace tessik::helper::hub
