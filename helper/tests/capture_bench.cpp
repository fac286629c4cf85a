// Times the capture of a program's error output into the log ring: runs the program given on
// the command line with its error output on a pipe, reads the pipe as the helper does for a
// started core, and prints "<lines> <seconds>" once the stream has ended.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "service/hub/log_ring.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: helper_capture_bench LINES PROGRAM [ARGS...]\n");
    return 2;
  }
  long lines = std::atol(argv[1]);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) return 1;
  ::close(fds[1]);
  tessik::helper::hub::forwardChildStderr(fds[0]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::waitpid(pid, nullptr, 0);
  std::printf("%ld %.6f\n", lines, seconds);
  return 0;
}
