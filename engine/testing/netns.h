#pragma once
// Network namespaces and peer programs for tests that need real interfaces, routes and
// packet filters. A namespace is created by the test (root only), gets its loopback up, and
// is deleted with everything in it when the object goes. Its worker thread lives inside it,
// so sockets made by tasks on that worker belong to the namespace.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"

namespace tessik::testing {

// Runs `argv` (argv[0] an absolute path or a name on PATH) and waits for it; returns its exit
// status, or -1 when it could not run. Output is discarded unless `output` is given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A peer program started by a test and stopped by PID (SIGTERM, then SIGKILL) when the object
// goes; its output is discarded. With `holdStdin` its standard input is a pipe kept open until
// then (for programs such as vde_switch that end at the end of their input).
class SimpleProcess {
 public:
  explicit SimpleProcess(const std::vector<std::string>& argv, bool holdStdin = false);
  ~SimpleProcess();
  SimpleProcess(const SimpleProcess&) = delete;
  SimpleProcess& operator=(const SimpleProcess&) = delete;
  bool Running() const { return pid_ > 0; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// True when an executable of that name is on PATH (or at that absolute path).
bool HaveProgram(const std::string& name);

class NetNs {
 public:
  // A fresh namespace named after `tag` and this process; nullptr with `why` set when the
  // process is not root or the system refuses.
  static std::unique_ptr<NetNs> Create(const std::string& tag, std::string& why);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }
  // Runs `argv` inside the namespace ("ip netns exec"); returns the exit status.
  int Exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // The worker whose thread lives in the namespace.
  Workers& Worker() { return *workers_; }
  asio::any_io_executor Executor() { return workers_->Next(); }
  // Makes the calling thread enter the namespace (for helper threads of a test).
  bool EnterOnThisThread() const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::unique_ptr<Workers> workers_;
};

// Reads one counter of /proc/net/netstat or /proc/net/snmp ("TcpExt" "TCPFastOpenPassive")
// inside `ns`; -1 when it is missing.
long long ReadNetstatCounter(const NetNs& ns, const std::string& group, const std::string& name);

}  // namespace tessik::testing
