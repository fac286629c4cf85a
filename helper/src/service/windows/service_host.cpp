#include "service/windows/service_host.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "service/hub/diagnostics.h"

namespace tessik::helper::windows {

namespace {

struct Host {
  std::mutex mutex;  // guards everything below
  std::string serviceName;
  HandlerFunction handler = nullptr;
  void* context = nullptr;
  bool dispatching = false;
  int wakeFd = -1;               // tells the dispatcher a handler was registered
  std::deque<uint32_t> pending;  // controls that arrived before the handler
  ServiceStatus last;
  std::function<bool(const ServiceStatus&)> recorder;
};

Host& host() {
  static Host* instance = new Host();
  return *instance;
}

std::string_view stateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    default:
      return "UNKNOWN";
  }
}

// One datagram to the service manager's notification socket, when there is one.
bool notifyManager(std::string_view message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(path);
  if (length >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path, length);
  // A leading '@' names an abstract socket.
  if (path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&address),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

void deliver(uint32_t control) {
  HandlerFunction handler;
  void* context;
  {
    std::lock_guard lock(host().mutex);
    handler = host().handler;
    context = host().context;
    if (handler == nullptr) {
      host().pending.push_back(control);
      return;
    }
  }
  uint32_t result = handler(control, 0, nullptr, context);
  if (result != NO_ERROR) {
    writeErrorLine(fmt::format("helper: control {} not accepted (error {})", control, result));
  }
}

}  // namespace

bool startServiceCtrlDispatcher(const ServiceTableEntry& entry, DispatcherError& error) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') {
    error = {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
             "the service process could not connect to the service controller: not started by "
             "the service manager (INVOCATION_ID is not set) (error 1063)"};
    return false;
  }
  // Controls arrive as signals, read here in order; every thread made from now on inherits the
  // mask, so no thread is ever interrupted by them.
  sigset_t controls;
  sigemptyset(&controls);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&controls, signal);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &controls, &previous);
  int signalFd = ::signalfd(-1, &controls, SFD_CLOEXEC);
  int doneFd = ::eventfd(0, EFD_CLOEXEC);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto closeAll = [&] {
    for (int fd : {signalFd, doneFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };
  if (signalFd < 0 || doneFd < 0 || wakeFd < 0) {
    int code = errno;
    closeAll();
    error = {static_cast<uint32_t>(code), osErrorText(code)};
    return false;
  }
  {
    std::lock_guard lock(host().mutex);
    host().serviceName = entry.serviceName;
    host().dispatching = true;
    host().wakeFd = wakeFd;
  }
  std::thread serviceThread;
  try {
    serviceThread = std::thread([&entry, doneFd] {
      entry.serviceMain({std::string(entry.serviceName)});
      uint64_t one = 1;
      while (::write(doneFd, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error& e) {
    closeAll();
    error = {static_cast<uint32_t>(e.code().value()), e.what()};
    return false;
  }
  for (bool running = true; running;) {
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof(info)) == sizeof(info)) {
        deliver(info.ssi_signo == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE : SERVICE_CONTROL_STOP);
      }
    }
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof(count));
      std::deque<uint32_t> early;
      {
        std::lock_guard lock(host().mutex);
        early.swap(host().pending);
      }
      for (uint32_t control : early) deliver(control);
    }
    if (fds[1].revents & POLLIN) running = false;
  }
  serviceThread.join();
  {
    std::lock_guard lock(host().mutex);
    host().dispatching = false;
    host().handler = nullptr;
    host().context = nullptr;
    host().wakeFd = -1;
    host().pending.clear();
  }
  closeAll();
  return true;
}

ServiceStatusHandle registerServiceCtrlHandlerEx(std::string_view serviceName,
                                                 HandlerFunction handler, void* context) {
  std::lock_guard lock(host().mutex);
  if (!host().dispatching || serviceName != host().serviceName || handler == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  host().handler = handler;
  host().context = context;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(host().wakeFd, &one, sizeof(one));
  return reinterpret_cast<ServiceStatusHandle>(&host());
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (handle == nullptr) return false;
  std::function<bool(const ServiceStatus&)> recorder;
  {
    std::lock_guard lock(host().mutex);
    recorder = host().recorder;
  }
  if (recorder && !recorder(status)) return false;
  writeErrorLine(fmt::format("status: {} exit_code={} checkpoint={} wait_hint={}",
                             stateName(status.currentState), status.win32ExitCode,
                             status.checkPoint, status.waitHint));
  bool delivered = true;
  if (status.currentState == SERVICE_RUNNING) delivered = notifyManager("READY=1");
  if (status.currentState == SERVICE_STOPPED) delivered = notifyManager("STOPPING=1");
  std::lock_guard lock(host().mutex);
  host().last = status;
  return delivered;
}

ServiceStatus lastReportedStatus() {
  std::lock_guard lock(host().mutex);
  return host().last;
}

void setStatusRecorder(std::function<bool(const ServiceStatus&)> recorder) {
  std::lock_guard lock(host().mutex);
  host().recorder = std::move(recorder);
}

}  // namespace tessik::helper::windows
