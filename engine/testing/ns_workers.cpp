#include "testing/ns_workers.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace tessik::testing {

namespace {

int OwnNamespace() {
  return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// Runs `fn` on worker `index` of the default workers and waits for it.
template <typename F>
auto OnWorker(size_t index, F fn) {
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  asio::post(Workers::Default().At(index), [&] { done.set_value(fn()); });
  return result.get();
}

}  // namespace

WorkersInNamespace::WorkersInNamespace(const NetNs& ns) {
  auto& workers = Workers::Default();
  for (size_t i = 0; i < workers.Size(); ++i) {
    saved_.push_back(OnWorker(i, [&] {
      int own = OwnNamespace();
      ok_ = ok_ && own >= 0 && ns.EnterOnThisThread();
      return own;
    }));
  }
  savedCaller_ = OwnNamespace();
  ok_ = ok_ && savedCaller_ >= 0 && ns.EnterOnThisThread();
}

WorkersInNamespace::~WorkersInNamespace() {
  for (size_t i = 0; i < saved_.size(); ++i) {
    int fd = saved_[i];
    OnWorker(i, [fd] {
      if (fd >= 0) (void)::setns(fd, CLONE_NEWNET);
      return 0;
    });
    if (fd >= 0) ::close(fd);
  }
  if (savedCaller_ >= 0) {
    (void)::setns(savedCaller_, CLONE_NEWNET);
    ::close(savedCaller_);
  }
}

}  // namespace tessik::testing
