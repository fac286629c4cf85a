#include "testing/run_bounded.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessik::testing {

Ran RunBounded(const std::vector<std::string>& argv, const std::string& input,
               std::chrono::milliseconds limit, bool withStderr) {
  Ran ran;
  int in[2], out[2];
  if (::pipe(in) != 0) return ran;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return ran;
  }
  // Built before the fork: the child of a threaded process may not allocate (another thread
  // may have held the allocator's lock at the fork), only call async-signal-safe functions.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (withStderr) ::dup2(out[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::execv(args[0], args.data());
    ::_exit(127);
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
