#include "testing/run_bounded.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessik::testing {

Ran RunBounded(const std::vector<std::string>& argv, const std::string& input,
               std::chrono::milliseconds limit, bool withStderr) {
  Ran ran;
  int in[2], out[2];
  // Close-on-exec, so that a program another thread starts meanwhile keeps no end of these pipes
  // open (the read below would then wait for that program instead of this one).
  if (::pipe2(in, O_CLOEXEC) != 0) return ran;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return ran;
  }
  // Spawned rather than forked: a fork copies the page tables of the whole test process, which
  // under the sanitizers maps gigabytes of shadow memory, for every client run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return ran;
  }
  ::close(in[0]);
  ::close(out[1]);
  // Inputs are small: they fit the pipe, so writing them first cannot block on the reader.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ran.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    ran.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &ran.status, 0);
  return ran;
}

bool ExitedWith(const Ran& ran, int code) {
  return !ran.timedOut && WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == code;
}

}  // namespace tessik::testing
