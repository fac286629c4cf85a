#include "service/windows/shutdown_signal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessik::helper::windows {

void ShutdownSender::fire() {
  if (fd_.get() < 0) return;
  char byte = 1;
  // MSG_NOSIGNAL: a receiving end that is gone must not raise SIGPIPE.
  while (::send(fd_.get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  fd_.reset();
}

int ShutdownSignal::create(ShutdownSignal& signal) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  signal.receiver = ShutdownReceiver(fds[0]);
  signal.sender = ShutdownSender(fds[1]);
  return 0;
}

}  // namespace tessik::helper::windows
