#include "shell/proxy_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shell/system_proxy.h"

namespace tessik::app::shell {

int runProxyGuard(const std::string& journalPath, int fd) {
  // A terminal's Ctrl-C or hang-up reaches the whole process group; the guard must be the one
  // still standing afterwards. Its stderr may be a closed terminal by then.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  std::string line;
  bool clean = false;
  char buf[256];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        if (line.size() < 64) line.push_back(buf[i]);
        continue;
      }
      // Only the last line counts: an app that went on after "clean" is armed again.
      clean = line == kGuardCleanLine;
      line.clear();
    }
  }
  if (clean) return 0;
  auto restored = restoreFromJournal(journalPath);
  if (!restored) {
    std::fprintf(stderr, "proxy guard: cannot restore the system proxy: %s\n",
                 restored.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tessik::app::shell
