#include "listener/sing_tun/link_dns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tessik::listener::sing_tun {

namespace {

constexpr const char* kResolve[] = {"org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                    "org.freedesktop.resolve1.Manager"};

// Runs busctl with `args` after "call <service> <object> <interface>" and waits for it, at
// most five seconds.
Status Busctl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"busctl", "call", kResolve[0], kResolve[1], kResolve[2]};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "busctl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(Errorf("run busctl: {}", std::strerror(err)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      return Fail(Errorf("wait for busctl: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return Fail(Errorf("busctl {}: no answer", args.front()));
    }
    std::this_thread::sleep_for(pause);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("busctl {} failed", args.front()));
  }
  return {};
}

}  // namespace

bool ResolvedRuns() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
}

Status SetLinkDns(int ifindex, const std::vector<net::IpAddr>& servers) {
  const std::string link = std::to_string(ifindex);
  std::vector<std::string> dns = {"SetLinkDNS", "ia(iay)", link, std::to_string(servers.size())};
  for (const auto& server : servers) {
    const auto bytes = server.Bytes();
    dns.push_back(server.Is4() ? "2" : "10");  // AF_INET, AF_INET6
    dns.push_back(std::to_string(bytes.size()));
    for (uint8_t b : bytes) dns.push_back(std::to_string(b));
  }
  if (auto st = Busctl(std::move(dns)); !st) return st;
  // "~.": every name is routed to this link's servers.
  if (auto st = Busctl({"SetLinkDomains", "ia(sb)", link, "1", ".", "true"}); !st) return st;
  return Busctl({"SetLinkDefaultRoute", "ib", link, "true"});
}

Status RevertLinkDns(int ifindex) {
  return Busctl({"RevertLink", "i", std::to_string(ifindex)});
}

}  // namespace tessik::listener::sing_tun
