#pragma once
// A peer program started by a test: its output goes to a log file, it is stopped by its PID
// (SIGTERM, then SIGKILL) when the value goes, and every wait on it is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessik::testing {

// The full path of `name` in PATH (or /usr/sbin, /sbin), or none.
std::optional<std::string> FindProgram(const std::string& name);

// A port on 127.0.0.1 that was free for TCP and UDP a moment ago (for peers that cannot report
// theirs, and for servers of our own that take both on one port), outside the ephemeral range,
// never the same one twice in a process.
uint16_t FreeLoopbackPort();

class PeerProcess {
 public:
  // Starts `argv[0]` (a full path) with the rest as arguments; output goes to `logPath`.
  static Result<std::unique_ptr<PeerProcess>> Start(const std::vector<std::string>& argv,
                                                    const std::string& logPath);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the log holds a line "<prefix><number>" and returns the number.
  Result<uint16_t> WaitForPortLine(const std::string& prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until 127.0.0.1:port accepts a connection.
  Status WaitAccepting(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until a TCP socket listens on 127.0.0.1:port (or on any address), without a probe
  // connection: for peers that report a port before binding it, and carry any connection on.
  Status WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Log() const;
  bool Running();

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace tessik::testing
