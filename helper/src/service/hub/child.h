#pragma once
// The one supervised core process. Thread-safe: request handlers on any thread start and stop
// it; one lock (the slot's) serialises every start and stop, so overlapping starts never leave
// a core running that the slot does not know.
//
// Blocking: these functions wait for processes and create them; call them off the I/O threads.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

namespace tessik::helper::hub {

struct ChildRecord {
  pid_t pid = -1;
  std::string programCopy;  // removed once the child is stopped
};

// Taken before the log ring's lock, never after it.
std::unique_lock<std::mutex> lockChildSlot();

// Stops the current child, then starts `program` (a copy owned by the slot from now on) with
// `arg` as its one argument, the service's environment plus SAFE_PATHS = `homeDir` when given,
// standard input and output inherited, error output captured into the log ring and no other
// descriptor. Returns the empty text, or the system's text when the process cannot be created
// (also appended to the log ring).
std::string startChild(const std::string& program, const std::string& arg,
                       const std::optional<std::string>& homeDir);

// Kills the current child, if any, waits for it and removes its program copy. A child that
// ended by itself is reaped only here (or by the next start), so its PID cannot be reused by
// another process before the kill. Always the empty text.
std::string stopChild();

// The current child's PID, for diagnostics and tests; -1 when the slot is empty.
pid_t currentChildPid();

}  // namespace tessik::helper::hub
