#pragma once

// Runs a desktop tool (gsettings, kwriteconfig5, ...) without a shell: the arguments go to the
// program as they are, so no text from a setting can change what runs. Bounded in time; a tool
// that hangs is killed by its PID. Plain POSIX, so the proxy guard can use it without Qt.
//
// Threads: any; each call is independent.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace tessik::app::shell {

struct CommandFailure {
  std::string message;  // "<program>: exit <n>: <stderr>" or the reason it did not run
};

// Standard output of `argv` (argv[0] looked up in PATH) when it exits with 0.
std::expected<std::string, CommandFailure> runCommand(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The full path of a program in PATH, or the empty text.
std::string findInPath(const std::string& name);

}  // namespace tessik::app::shell
