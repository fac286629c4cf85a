#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace tessik::testing {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int outFd, int inFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::atomic<int> gCounter{0};

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(argv, output != nullptr ? pipeFds[1] : -1);
  if (output != nullptr) {
    ::close(pipeFds[1]);
    if (pid > 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) output->append(buffer, n);
    }
    ::close(pipeFds[0]);
  }
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimpleProcess::SimpleProcess(const std::vector<std::string>& argv, bool holdStdin) {
  int fds[2] = {-1, -1};
  if (holdStdin && ::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, -1, fds[0]);
  if (fds[0] >= 0) ::close(fds[0]);
  stdin_ = fds[1];
}

SimpleProcess::~SimpleProcess() { Stop(); }

void SimpleProcess::Stop() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // Root's tools live in sbin, which a test environment may leave off PATH.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<NetNs> NetNs::Create(const std::string& tag, std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to create network namespaces";
    return nullptr;
  }
  if (!HaveProgram("ip")) {
    why = "the ip tool is missing";
    return nullptr;
  }
  std::string name =
      "tsk-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter.fetch_add(1));
  if (RunProgram({"ip", "netns", "add", name}) != 0) {
    why = "ip netns add failed";
    return nullptr;
  }
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (ns->Exec({"ip", "link", "set", "lo", "up"}) != 0) {
    why = "cannot bring up loopback in the namespace";
    return nullptr;
  }
  ns->workers_ = std::make_unique<Workers>(1);
  std::promise<bool> entered;
  auto done = entered.get_future();
  asio::post(ns->workers_->At(0),
             [&entered, raw = ns.get()] { entered.set_value(raw->EnterOnThisThread()); });
  if (!done.get()) {
    why = "setns into the namespace failed";
    return nullptr;
  }
  return ns;
}

NetNs::~NetNs() {
  // Sockets go with the worker first; then nothing holds the namespace any more.
  workers_.reset();
  RunProgram({"ip", "netns", "del", name_});
}

int NetNs::Exec(const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, output);
}

bool NetNs::EnterOnThisThread() const {
  std::string path = "/var/run/netns/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

long long ReadNetstatCounter(const NetNs& ns, const std::string& group, const std::string& name) {
  for (const char* file : {"/proc/net/netstat", "/proc/net/snmp"}) {
    std::string text;
    if (ns.Exec({"cat", file}, &text) != 0) continue;
    std::stringstream lines(text);
    std::string header;
    std::string values;
    while (std::getline(lines, header) && std::getline(lines, values)) {
      std::stringstream h(header);
      std::stringstream v(values);
      std::string key;
      std::string value;
      h >> key;
      v >> value;
      if (key != group + ":") continue;
      while (h >> key && v >> value) {
        if (key == name) return std::stoll(value);
      }
    }
  }
  return -1;
}

}  // namespace tessik::testing
