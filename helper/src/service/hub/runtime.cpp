#include "service/hub/runtime.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <system_error>

namespace tessik::helper::hub {

namespace asio = boost::asio;

struct Runtime::Worker {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      context.get_executor()};
  std::thread thread;
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    // Blocking work is serialised by the child slot's lock; a few threads keep a long stop
    // from delaying a hash.
    runtime->blocking_ = std::make_unique<asio::thread_pool>(4);
    for (unsigned i = 0; i < workers; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->thread = std::thread([raw = worker.get()] { raw->context.run(); });
      runtime->workers_.push_back(std::move(worker));
    }
  } catch (const std::system_error& e) {
    runtime->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  shutdown();
}

asio::io_context& Runtime::nextWorker() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
}

void Runtime::shutdown() {
  for (auto& worker : workers_) worker->guard.reset();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  if (blocking_) blocking_->join();
}

}  // namespace tessik::helper::hub
