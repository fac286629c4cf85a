// tessikCore: started by the app with the address it listens on; dials back and serves the
// app's actions until the connection ends.

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/hub.h"
#include "core/server.h"

int main(int argc, char** argv) {
  // A write to a closed connection must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a write past a file size limit: the write fails and the file being replaced stays.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    std::fflush(stdout);
    _exit(1);
  }
  tessik::core::installHooks();
  auto served = tessik::core::startServer(argv[1]);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Text().c_str());
    std::fflush(nullptr);
    _exit(2);
  }
  // The process lives exactly as long as the channel: tasks still running are abandoned and
  // no static object is destroyed under live workers.
  std::fflush(nullptr);
  _exit(0);
}
