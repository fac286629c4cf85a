#pragma once
// The one-shot signal from the service control handler to the HTTP server. Its two ends are the
// two ends of a socket pair: firing writes a byte, and a sending end destroyed without firing
// closes its end, which the receiving end sees just the same. Firing after the receiving end is
// gone fails quietly.

#include "service/hub/unique_fd.h"

namespace tessik::helper::windows {

class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(int fd) : fd_(fd) {}

  // Fires the signal; a second call does nothing.
  void fire();

 private:
  UniqueFd fd_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver() = default;
  explicit ShutdownReceiver(int fd) : fd_(fd) {}

  // Hands the descriptor to its new owner, which waits until it is readable (fired or closed).
  int release() { return fd_.release(); }

 private:
  UniqueFd fd_;
};

struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;
  // Both ends, or an error number.
  static int create(ShutdownSignal& signal);
};

}  // namespace tessik::helper::windows
