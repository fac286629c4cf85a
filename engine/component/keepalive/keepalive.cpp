#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessik::keepalive {

namespace {

std::atomic<int64_t> gIdle{0};      // nanoseconds
std::atomic<int64_t> gInterval{0};  // nanoseconds
std::atomic<bool> gDisabled{false};

bool ProbeKeepCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket to ask, assume the option works: every kernel we run on has it.
  if (fd < 0) return true;
  int one = 1;
  bool supported =
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof(one)) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return supported;
}

template <typename Config>
void Apply(Config& config) {
  if (gDisabled.load()) {
    config.KeepAlive = std::chrono::nanoseconds(-1);
    config.KeepAliveCfg = {};
    return;
  }
  config.KeepAliveCfg = keepAliveConfig();
}

}  // namespace

void SetTCPKeepAliveIdle(std::chrono::nanoseconds idle) {
  gIdle.store(idle.count());
}
void SetTCPKeepAliveInterval(std::chrono::nanoseconds interval) {
  gInterval.store(interval.count());
}
void SetDisableKeepAlive(bool disabled) {
  gDisabled.store(disabled);
}
std::chrono::nanoseconds TCPKeepAliveIdle() {
  return std::chrono::nanoseconds(gIdle.load());
}
std::chrono::nanoseconds TCPKeepAliveInterval() {
  return std::chrono::nanoseconds(gInterval.load());
}
bool DisableKeepAlive() {
  return gDisabled.load();
}

bool KeepCountSupported() {
  static const bool supported = ProbeKeepCount();
  return supported;
}

net::KeepAliveConfig keepAliveConfig() {
  net::KeepAliveConfig config;
  config.Enable = true;
  config.Idle = TCPKeepAliveIdle();
  config.Interval = TCPKeepAliveInterval();
  config.Count = KeepCountSupported() ? 0 : -1;
  return config;
}

void setNetDialer(net::PlatformDialer& dialer) {
  Apply(dialer);
}
void setNetListenConfig(net::ListenConfig& config) {
  Apply(config);
}

}  // namespace tessik::keepalive
