#include "common/net/deadline/pipe_deadline.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/runtime.h"

namespace tessik::deadline {

// The timer lives on one worker and is touched only there (asio timers are not safe to use
// from two threads at once); `Set` posts its re-arming. A timer action that fires after a
// later `Set` finds a newer generation and does nothing, so only the latest deadline counts.
struct PipeDeadline::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor ex) : timer(ex) {}
  std::mutex mu;  // guards `cancel` and `generation`; never held while waiting
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
  uint64_t generation = 0;
  asio::steady_timer timer;  // touched only on its executor
};

PipeDeadline::PipeDeadline() : core_(std::make_shared<Core>(Workers::Default().Next())) {}

PipeDeadline::~PipeDeadline() {
  {
    std::lock_guard lock(core_->mu);
    ++core_->generation;
  }
  // A pending wait keeps the core alive until it ends; end it now.
  asio::post(core_->timer.get_executor(), [core = core_] { core->timer.cancel(); });
}

void PipeDeadline::Set(Deadline t) {
  std::lock_guard lock(core_->mu);
  uint64_t gen = ++core_->generation;
  bool closed = core_->cancel->IsClosed();
  if (t == net::kNoDeadline) {
    if (closed) core_->cancel = std::make_shared<Signal>();
    asio::post(core_->timer.get_executor(), [core = core_] { core->timer.cancel(); });
    return;
  }
  if (t <= net::Clock::now()) {
    core_->cancel->Close();
    return;
  }
  if (closed) core_->cancel = std::make_shared<Signal>();
  asio::post(core_->timer.get_executor(), [core = core_, t, gen] {
    core->timer.expires_at(t);
    core->timer.async_wait([core, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(core->mu);
      if (core->generation == gen) core->cancel->Close();
    });
  });
}

std::shared_ptr<Signal> PipeDeadline::Wait() const {
  std::lock_guard lock(core_->mu);
  return core_->cancel;
}

}  // namespace tessik::deadline
