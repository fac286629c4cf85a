#include "service/hub/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/core_copy.h"
#include "service/hub/diagnostics.h"
#include "service/hub/log_ring.h"

extern char** environ;

namespace tessik::helper::hub {

namespace {

struct ChildSlot {
  std::mutex mutex;  // guards `child` and serialises every start and stop
  std::optional<ChildRecord> child;
};

// Never destroyed: the service may end while a handler thread still holds it.
ChildSlot& slot() {
  static ChildSlot* instance = new ChildSlot();
  return *instance;
}

void stopLocked(std::optional<ChildRecord>& child) {
  if (!child) return;
  // Fails with ESRCH never: an ended child stays a zombie until the wait below.
  ::kill(child->pid, SIGKILL);
  while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  removeCoreCopy(child->programCopy);
  child.reset();
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Error output to `stderrFd`; nothing but descriptors 0 to 2 reaches the child; the service's
  // blocked signals and control signals are not passed on. SIGPIPE stays ignored: the core
  // outlives this service, and its writes to the error output must then fail, not kill it.
  int prepare(int stderrFd) {
    if (int error = ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO)) {
      return error;
    }
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) {
      return error;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The service's environment, with SAFE_PATHS replaced when a home directory is given.
std::vector<std::string> childEnvironment(const std::optional<std::string>& homeDir) {
  std::vector<std::string> variables;
  constexpr std::string_view kSafePaths = "SAFE_PATHS=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable = *entry;
    if (homeDir && variable.starts_with(kSafePaths)) continue;
    variables.emplace_back(variable);
  }
  if (homeDir) variables.push_back(std::string(kSafePaths) + *homeDir);
  return variables;
}

// Creates the process; 0 or an error number.
int spawn(const std::string& program, const std::string& arg,
          const std::optional<std::string>& homeDir, int stderrFd, pid_t& pid) {
  // The child must see exactly the one argument it was given.
  if (arg.find('\0') != std::string::npos) return EINVAL;
  SpawnSettings settings;
  if (int error = settings.prepare(stderrFd)) return error;
  std::vector<std::string> environment = childEnvironment(homeDir);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  std::string argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  return ::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(), argv,
                       envp.data());
}

}  // namespace

std::unique_lock<std::mutex> lockChildSlot() {
  return std::unique_lock(slot().mutex);
}

std::string startChild(const std::string& program, const std::string& arg,
                       const std::optional<std::string>& homeDir) {
  auto lock = lockChildSlot();
  std::optional<ChildRecord>& child = slot().child;
  stopLocked(child);

  auto failed = [&program](int error) {
    removeCoreCopy(program);
    std::string text = osErrorText(error);
    pushLog(text);
    return text;
  };
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed(errno);
  pid_t pid = -1;
  int error = spawn(program, arg, homeDir, pipeFds[1], pid);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return failed(error);
  }
  child = ChildRecord{pid, program};
  try {
    std::thread(forwardChildStderr, pipeFds[0]).detach();
  } catch (const std::system_error& e) {
    // The core runs on; its error output is not kept.
    ::close(pipeFds[0]);
    writeErrorLine(
        fmt::format("helper: cannot start the reader of the core's error output: {}", e.what()));
  }
  return {};
}

std::string stopChild() {
  auto lock = lockChildSlot();
  stopLocked(slot().child);
  return {};
}

pid_t currentChildPid() {
  auto lock = lockChildSlot();
  return slot().child ? slot().child->pid : -1;
}

}  // namespace tessik::helper::hub
