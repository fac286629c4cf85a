#pragma once
// Sees a file being read back after it was written: for a test that must know a watcher has
// reloaded a file whose new contents it rejects, when nothing else changes to wait for.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tessik::testing {

class FileReads {
 public:
  // Starts watching `path` (the file as it is now: one renamed over it later is not seen).
  explicit FileReads(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileReads() {
    if (fd_ >= 0) close(fd_);
  }
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // Waits until, after a writer has closed the file, a reader has opened and closed it too:
  // that reader saw the whole of what was written. False when `limit` passes first.
  bool WaitReadAfterWrite(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof(buf));
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & IN_CLOSE_WRITE) {
          written_ = true;
        } else if ((event->mask & IN_CLOSE_NOWRITE) && written_) {
          return true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool written_ = false;
};

}  // namespace tessik::testing
