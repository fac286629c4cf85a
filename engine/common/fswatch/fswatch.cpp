#include "common/fswatch/fswatch.h"

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessik::fswatch {

#if defined(__linux__)

struct Watcher::Impl {
  int inotifyFd = -1;
  int stopFd = -1;
  std::chrono::milliseconds quiet{};
  Callback callback;
  // watch descriptor -> (file name in that directory -> the path as the caller gave it)
  std::map<int, std::multimap<std::string, std::string>> watches;
  std::thread thread;

  ~Impl() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (stopFd >= 0) close(stopFd);
  }

  // Drains pending events into `changed`.
  void Collect(std::set<std::string>& changed) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: drained
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were dropped: any file may have changed.
          for (const auto& [wd, names] : watches) {
            for (const auto& [name, path] : names) changed.insert(path);
          }
          continue;
        }
        if (event->len == 0) continue;
        auto dir = watches.find(event->wd);
        if (dir == watches.end()) continue;
        auto [first, last] = dir->second.equal_range(std::string(event->name));
        for (auto it = first; it != last; ++it) changed.insert(it->second);
      }
    }
  }

  void Run() {
    std::set<std::string> changed;
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // With changes pending, wait only for the quiet period; a new event restarts it.
      int timeout = changed.empty() ? -1 : static_cast<int>(quiet.count());
      int ready = poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        std::vector<std::string> batch(changed.begin(), changed.end());
        changed.clear();
        callback(batch);
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      Collect(changed);
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::Start(std::vector<std::string> paths, Callback callback,
                                                std::chrono::milliseconds quiet, Events events) {
  auto impl = std::make_unique<Impl>();
  impl->quiet = quiet;
  impl->callback = std::move(callback);
  impl->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotifyFd < 0) return Fail(Error::Wrap(Error::FromErrno(errno), "inotify"));
  impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) return Fail(Error::Wrap(Error::FromErrno(errno), "eventfd"));

  constexpr uint32_t kContent = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO;
  const uint32_t kMask =
      events == Events::Content ? kContent : kContent | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  for (const auto& path : paths) {
    std::filesystem::path p(path);
    std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    int wd = inotify_add_watch(impl->inotifyFd, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) {
      return Fail(Error::Wrap(Error::FromErrno(errno), fmt::format("watch {}", dir)));
    }
    impl->watches[wd].emplace(p.filename().string(), path);
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::~Watcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stopFd, &one, sizeof one);
  if (impl_->thread.joinable()) {
    // A callback that drops the last owner of its watcher must not wait for itself.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
      (void)impl_.release();  // the detached thread still reads it; leak rather than race
    } else {
      impl_->thread.join();
    }
  }
}

#else

struct Watcher::Impl {};

Result<std::unique_ptr<Watcher>> Watcher::Start(std::vector<std::string>, Callback,
                                                std::chrono::milliseconds, Events) {
  return Fail("file watching is not supported on this system");
}

Watcher::~Watcher() = default;

#endif

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

}  // namespace tessik::fswatch
