#pragma once

// The system-proxy guard: a small process (the app's own executable started with
// kProxyGuardArgument) that outlives a killed app. It reads a pipe whose write end only the app
// holds; when the pipe ends without the app's "clean" line, the app died without taking the
// desktop's proxy setting back, and the guard restores it from the journal. No toolkit: it
// must start fast, stay small and not depend on the desktop session's display.

#include <string>

namespace tessik::app::shell {

inline constexpr const char* kProxyGuardArgument = "--system-proxy-guard";
// Sent by the app after a restore it has read back; the pipe's end then means nothing.
inline constexpr const char* kGuardCleanLine = "clean";

// The guard's whole life: reads `fd` to its end and restores when needed. Exit code 0 when
// nothing was left to restore or the restore took, 1 when it failed.
int runProxyGuard(const std::string& journalPath, int fd = 0);

}  // namespace tessik::app::shell
