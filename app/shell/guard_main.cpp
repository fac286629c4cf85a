// The system-proxy guard as its own small program: no toolkit, so the process that may sit
// beside the app for days costs little memory. The app starts it with the guard argument, the
// journal's path and the pipe on its standard input.

#include <cstring>

#include "shell/proxy_guard.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], tessik::app::shell::kProxyGuardArgument) != 0) return 2;
  return tessik::app::shell::runProxyGuard(argv[2], 0);
}
