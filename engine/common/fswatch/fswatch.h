#pragma once
// Watches a few files for changes and calls back from a thread of its own.
//
// The parent directories are watched, not the files: configuration tools and editors
// replace files by rename or delete-and-create, which a watch on the file itself would
// miss. A burst of events (an editor's write, truncate, write, close) is coalesced into one
// call once the files have been quiet for a short while.
//
// Linux uses inotify; on other systems `Start` fails and callers keep what they loaded.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessik::fswatch {

class Watcher {
 public:
  // Called with the watched paths (as given to Start) that changed since the last call.
  using Callback = std::function<void(const std::vector<std::string>& changed)>;

  static constexpr std::chrono::milliseconds kDefaultQuiet{50};

  // What counts as a change: any event on the name (writes, renames either way, deletion,
  // attribute changes), or only new content arriving (created, written, renamed into place).
  enum class Events { Any, Content };

  // Starts watching the given paths; each must name a file in an existing directory.
  static Result<std::unique_ptr<Watcher>> Start(std::vector<std::string> paths, Callback callback,
                                                std::chrono::milliseconds quiet = kDefaultQuiet,
                                                Events events = Events::Any);

  // Stops the thread; after it returns the callback is not running and will not run again.
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessik::fswatch
