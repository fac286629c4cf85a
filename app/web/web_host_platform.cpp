#include "web/web_host_platform.h"

#include <QProcess>

#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#endif

namespace tessik::app::web {

qint64 channelPeerProcessId(qintptr descriptor, ChannelEnd end) {
  (void)end;
#if defined(Q_OS_LINUX)
  // Either end of a local socket names the other.
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return -1;
  return credentials.pid;
#else
  // Windows: the pipe's client (listening end) or server (connecting end) process id.
  (void)descriptor;
  return -1;
#endif
}

void bindHostToApp(QProcess& host) {
  // Windows: the host is put into the app's kill-on-close job as it is created.
  (void)host;
}

qint64 bindToParentApp() {
#if defined(Q_OS_LINUX)
  // Asked before the parent is read: a parent gone in between shows as init (or a reaper).
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return -1;
  if (::getppid() != parent || parent == 1) return -1;
  return parent;
#else
  // Windows: the job object the app made ends the host; its parent's id comes from a snapshot
  // of the processes.
  return -1;
#endif
}

}  // namespace tessik::app::web
