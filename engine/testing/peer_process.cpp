#include "testing/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "loopback_port.h"
#include "testing/tls_peer.h"

extern char** environ;

namespace tessik::testing {

namespace {

bool ConnectOnce(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// What /proc says of a process: its parent, its state and when it started (a PID the kernel
// has since handed to another process shows another start time).
struct ProcInfo {
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcInfo info;
  std::string skip;
  rest >> info.state >> info.ppid;
  for (int field = 5; field < 22; ++field) rest >> skip;
  rest >> info.start;
  if (!rest) return std::nullopt;
  return info;
}

struct Descendant {
  pid_t pid;
  unsigned long long start;
};

std::vector<Descendant> DescendantsOf(pid_t root) {
  std::multimap<pid_t, Descendant> byParent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long pid = strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto info = ReadProc(static_cast<pid_t>(pid)))
        byParent.emplace(info->ppid, Descendant{static_cast<pid_t>(pid), info->start});
    }
    closedir(dir);
  }
  std::vector<Descendant> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    auto [from, to] = byParent.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

// Still the same process, and not yet a zombie waiting for whoever adopted it.
bool Alive(const Descendant& d) {
  auto info = ReadProc(d.pid);
  return info && info->start == d.start && info->state != 'Z';
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

uint16_t FreeLoopbackPort() {
  return loopback_port::Pick();
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(const std::vector<std::string>& argv,
                                                        const std::string& logPath) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::unique_ptr<PeerProcess> peer(new PeerProcess());
  peer->logPath_ = logPath;
  int rc = posix_spawn(&peer->pid_, args[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    peer->pid_ = -1;
    return Fail("spawn " + args[0] + " failed");
  }
  return peer;
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  // A peer may have started programs of its own (ss-server its plug-in server), which do not
  // always end with it: they were started for this test too, so they are stopped with it.
  std::vector<Descendant> descendants = DescendantsOf(pid_);
  kill(pid_, SIGTERM);
  int status = 0;
  bool gone =
      WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  auto signal = [&](int sig) {
    bool any = false;
    for (const auto& d : descendants) {
      if (!Alive(d)) continue;
      kill(d.pid, sig);
      any = true;
    }
    return any;
  };
  if (signal(SIGTERM) &&
      !WaitUntil([&] { return !signal(0); }, std::chrono::seconds(3)))
    signal(SIGKILL);
}

bool PeerProcess::Running() {
  int status = 0;
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string PeerProcess::Log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<uint16_t> PeerProcess::WaitForPortLine(const std::string& prefix,
                                              std::chrono::milliseconds limit) {
  uint16_t port = 0;
  bool ready = WaitUntil(
      [&] {
        std::string text = Log();
        size_t at = text.find(prefix);
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
          return !Running();
        }
        port = static_cast<uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
        return true;
      },
      limit);
  if (!ready || port == 0) return Fail("peer did not start: " + Log());
  return port;
}

namespace {

// Whether /proc/net/tcp lists a listening socket on port P of 127.0.0.1 or 0.0.0.0.
bool ListedListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (address == "0100007F" || address == "00000000") return true;
  }
  return false;
}

}  // namespace

Status PeerProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  bool ready = WaitUntil([&] { return ListedListening(port) || !Running(); }, limit);
  if (!ready || !Running()) return Fail("peer did not start: " + Log());
  return {};
}

Status PeerProcess::WaitAccepting(uint16_t port, std::chrono::milliseconds limit) {
  bool ready = WaitUntil([&] { return ConnectOnce(port) || !Running(); }, limit);
  if (!ready || !Running()) return Fail("peer did not start: " + Log());
  return {};
}

}  // namespace tessik::testing
