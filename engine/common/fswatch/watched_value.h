#pragma once
// A value loaded from files and reloaded whenever one of them changes. A reload that fails
// keeps the previous value; readers always see one whole value, old or new. When the files
// cannot be watched the first value simply stays.
//
// Readers may call Current from any thread; reloads run on the watcher's thread.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fswatch/fswatch.h"

namespace tessik::fswatch {

template <typename T>
class WatchedValue {
 public:
  using Loader = std::function<Result<T>()>;

  // `initial` is what `load` gave just before; `paths` are the files it reads.
  static std::shared_ptr<WatchedValue> Start(T initial, std::vector<std::string> paths,
                                             Loader load) {
    auto value =
        std::shared_ptr<WatchedValue>(new WatchedValue(std::move(initial), std::move(load)));
    WatchedValue* raw = value.get();
    // The watcher is a member, so it stops before the rest of the value goes away.
    auto watcher =
        Watcher::Start(std::move(paths), [raw](const std::vector<std::string>&) { raw->Reload(); });
    if (watcher) value->watcher_ = std::move(*watcher);
    return value;
  }

  std::shared_ptr<const T> Current() const {
    std::shared_lock lock(mu_);
    return current_;
  }

  bool Watching() const { return watcher_ != nullptr; }

 private:
  WatchedValue(T initial, Loader load)
      : load_(std::move(load)), current_(std::make_shared<const T>(std::move(initial))) {}

  void Reload() {
    // Read and parse outside the lock so handshakes never wait on the disk.
    auto next = load_();
    if (!next) return;
    auto fresh = std::make_shared<const T>(std::move(*next));
    std::unique_lock lock(mu_);
    current_ = std::move(fresh);
  }

  Loader load_;
  mutable std::shared_mutex mu_;  // guards current_; Reload writes, Current reads
  std::shared_ptr<const T> current_;
  std::unique_ptr<Watcher> watcher_;  // last: destroyed first
};

}  // namespace tessik::fswatch
