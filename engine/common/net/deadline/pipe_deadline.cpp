#include "common/net/deadline/pipe_deadline.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/runtime.h"

namespace tessik::deadline {

// The timer lives on one worker and is touched only there (asio timers are not safe to use
// from two threads at once); `Set` hands its re-arming to that worker, inline when called
// there. That worker is the one that made the pipe: the pipe's users run on it too, so a
// deadline costs no wake-up of another thread. A timer action that fires after a later `Set`
// finds a newer generation and does nothing, so only the latest deadline counts; so does a
// handed-over re-arming or cancel that a later `Set` overtook (calls inline on the timer's
// worker overtake those posted from elsewhere).
struct PipeDeadline::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor ex) : timer(ex) {}
  std::mutex mu;  // guards `cancel`, `armed` and changes of `generation`; never held while waiting
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
  // Read without `mu` by the handed-over actions, which may run inline under it.
  std::atomic<uint64_t> generation{0};
  // A timer was started since the last cancel: only then is there anything to cancel.
  bool armed = false;
  asio::steady_timer timer;  // touched only on its executor

  // Cancels the timer's wait, if one may be pending. Called with `mu` held.
  void Disarm() {
    if (!armed) return;
    armed = false;
    asio::dispatch(timer.get_executor(), [core = shared_from_this(), gen = generation.load()] {
      if (core->generation.load() == gen) core->timer.cancel();
    });
  }
};

namespace {

// The worker running the caller, or the next one when called off the workers.
asio::any_io_executor CallersWorker() {
  Workers& workers = Workers::Default();
  if (Workers::OnWorkerThread()) {
    for (size_t i = 0; i < workers.Size(); ++i) {
      auto executor = workers.At(i).get_executor();
      if (executor.running_in_this_thread()) return executor;
    }
  }
  return workers.Next();
}

}  // namespace

PipeDeadline::PipeDeadline() : core_(std::make_shared<Core>(CallersWorker())) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lock(core_->mu);
  ++core_->generation;
  // A pending wait keeps the core alive until it ends; end it now.
  core_->Disarm();
}

void PipeDeadline::Set(Deadline t) {
  std::lock_guard lock(core_->mu);
  uint64_t gen = ++core_->generation;
  bool closed = core_->cancel->IsClosed();
  if (t == net::kNoDeadline) {
    if (closed) core_->cancel = std::make_shared<Signal>();
    core_->Disarm();
    return;
  }
  if (t <= net::Clock::now()) {
    core_->cancel->Close();
    return;
  }
  if (closed) core_->cancel = std::make_shared<Signal>();
  core_->armed = true;
  asio::dispatch(core_->timer.get_executor(), [core = core_, t, gen] {
    if (core->generation.load() != gen) return;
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
