#pragma once

// The core's set-ups one after another: the app's own (the user's profile) and the panel's
// embedded proxy both write config.yaml and then send "setupConfig", and two of them
// interleaved would leave the core on the other one's file.
//
// Threads: the event loop's thread.

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "core/async.h"

namespace tessik::app {

class CoreSetupQueue {
 public:
  // `work` starts once every set-up queued before it has ended.
  async::Future<void> run(std::function<async::Future<void>()> work);
  bool busy() const { return busy_; }

  // Whether config.yaml now holds a configuration other than the user's profile (the embedded
  // proxy's): the app's next set-up must then run even when its own state did not change.
  bool holdsForeignConfig() const { return foreignConfig_; }
  void setHoldsForeignConfig(bool holds) { foreignConfig_ = holds; }

 private:
  void next();
  bool busy_ = false;
  bool foreignConfig_ = false;
  // Gone with the queue: a turn that ends after it (its owner went away first) starts no next.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::deque<std::pair<std::function<async::Future<void>()>, async::Promise<void>>> queue_;
};

}  // namespace tessik::app
