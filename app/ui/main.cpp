// The desktop app `tessik`. Started with the guard argument it is the system-proxy guard and
// nothing else (no toolkit). Otherwise the composition root (root/app_root.h) builds and runs
// the app; termination signals reach its ordered exit.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstring>

#include "root/app_root.h"
#include "shell/proxy_guard.h"
#include "web/web_pages.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessik::app;
  if (argc >= 3 && std::strcmp(argv[1], shell::kProxyGuardArgument) == 0) {
    return shell::runProxyGuard(argv[2], 0);
  }
  root::startTrace("main");
  // Termination signals reach the event loop through a pipe (nothing else is safe in a
  // handler). Caught from the first moment, so a signal during start-up still ends in order.
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  web::prepareDisplayForWebPages();
  QApplication app(argc, argv);
  QApplication::setApplicationName("tessik");
  QApplication::setQuitOnLastWindowClosed(false);
  root::startTrace("toolkit");
  root::AppRoot appRoot(app, std::vector<std::string>(argv + 1, argv + argc), root::appAreas());
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    char byte;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
    appRoot.requestExit();
  });
  return appRoot.run();
}
