#pragma once

// The mount's start of the core, after the first frame: connect, initialise, remove duplicate
// profiles, then the start decision, after which the app's log lines join the list and whoever
// waits for the core is told; the first pass over the due profile updates runs beside the
// decision (the core checks each download). A failed connect or initialisation does not stop
// the chain (the decision reports it); an exit begun meanwhile does: nothing more is started.
//
// Threads: the event loop's thread.

#include <functional>

#include "core/async.h"

namespace tessik::app::root {

struct CoreStartSteps {
  std::function<async::Future<void>()> connect;
  std::function<async::Future<void>()> initialise;
  std::function<bool()> exiting;
  std::function<void()> removeDuplicates;
  std::function<async::Future<void>()> decideStart;
  // After the decision, whether it went through or not.
  std::function<void()> ready;
  std::function<void()> updateDueProfiles;
};

// Ends once the core is initialised (or that failed), not waiting for the start decision.
async::Future<void> startCoreAfterFirstFrame(CoreStartSteps steps);

}  // namespace tessik::app::root
