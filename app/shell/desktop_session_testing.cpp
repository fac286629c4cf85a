#include "shell/desktop_session_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "shell/command.h"

namespace tessik::app::testing {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

void DesktopSession::setEnv(const char* name, const std::string& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name, value.c_str(), 1);
}

DesktopSession::DesktopSession(const std::string& desktop) {
  std::filesystem::create_directories(configHome());
  std::filesystem::create_directories(runtimeDir());
  ::chmod(runtimeDir().c_str(), 0700);
  setEnv("XDG_CONFIG_HOME", configHome());
  setEnv("XDG_RUNTIME_DIR", runtimeDir());
  setEnv("XDG_CURRENT_DESKTOP", desktop);
  // The memory backend would forget every write with the process that made it.
  setEnv("GSETTINGS_BACKEND", "dconf");
  setEnv("HOME", dir_.path());

  const std::string address = "unix:path=" + dir_.path() + "/bus";
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 3);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // The bus's chatter (service activation, fd limits) goes to the session's own log.
    const int log = ::open((dir_.path() + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             ("--address=" + address).c_str(), "--print-address=3", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return;
  }
  busPid_ = pid;
  // The daemon prints its address once it listens; the read is bounded by its exit.
  std::string line;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(ready[0]);
  if (line.empty()) {
    ::kill(busPid_, SIGKILL);
    ::waitpid(busPid_, nullptr, 0);
    busPid_ = -1;
    return;
  }
  setEnv("DBUS_SESSION_BUS_ADDRESS", line);
}

DesktopSession::~DesktopSession() {
  if (busPid_ > 0) {
    ::kill(busPid_, SIGTERM);
    ::waitpid(busPid_, nullptr, 0);
  }
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string DesktopSession::gget(const std::string& schema, const std::string& key) {
  auto out = shell::runCommand({"gsettings", "get", schema, key});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? trimmed(*out) : std::string();
}

void DesktopSession::gset(const std::string& schema, const std::string& key,
                          const std::string& value) {
  auto out = shell::runCommand({"gsettings", "set", schema, key, value});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
}

std::string DesktopSession::kread(const std::string& key) {
  auto out = shell::runCommand(
      {"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? trimmed(*out) : std::string();
}

void DesktopSession::kwrite(const std::string& key, const std::string& value) {
  auto out = shell::runCommand({"kwriteconfig5", "--file", "kioslaverc", "--group",
                                "Proxy Settings", "--key", key, "--", value});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
}

}  // namespace tessik::app::testing
