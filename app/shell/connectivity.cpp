#include "shell/connectivity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "model/app_log.h"
#include "model/providers.h"

namespace tessik::app::shell {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

bool preferredName(const std::string& name) {
  const std::string n = lower(name);
  return n.find("wlan") != std::string::npos || n.find("wi-fi") != std::string::npos ||
         n == "en0" || n == "eth0";
}

}  // namespace

std::expected<std::vector<NetInterface>, std::string> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<NetInterface> out;
  auto slot = [&out](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back({name, {}, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const std::uint32_t host = ntohl(in->sin_addr.s_addr);
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      slot(a->ifa_name).ipv4.push_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      slot(a->ifa_name).ipv6.push_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string pickLocalIp(std::vector<NetInterface> interfaces) {
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetInterface& a, const NetInterface& b) {
                     const bool pa = preferredName(a.name), pb = preferredName(b.name);
                     if (pa != pb) return pa;
                     return !a.ipv4.empty() && b.ipv4.empty();
                   });
  for (const auto& i : interfaces) {
    if (!i.ipv4.empty()) return i.ipv4.front();
    if (!i.ipv6.empty()) return i.ipv6.front();
  }
  return "";
}

std::vector<std::string> connectionKinds(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> kinds;
  for (const auto& i : interfaces) {
    if (i.ipv4.empty() && i.ipv6.empty()) continue;
    const std::string n = lower(i.name);
    const char* kind = n.rfind("wl", 0) == 0 || n.find("wi-fi") != std::string::npos ? "wifi"
                       : n.rfind("tun", 0) == 0 || n.rfind("wg", 0) == 0 ||
                               n.rfind("tap", 0) == 0 || n.rfind("ppp", 0) == 0
                           ? "vpn"
                           : "ethernet";
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  if (kinds.empty()) kinds.push_back("none");
  return kinds;
}

LocalIpUpdater::LocalIpUpdater(state::Container& c, std::shared_ptr<Timers> timers,
                               Debouncer& debouncer, Lister lister)
    : c_(c), timers_(std::move(timers)), debouncer_(debouncer), lister_(std::move(lister)) {}

LocalIpUpdater::~LocalIpUpdater() {
  *alive_ = false;
  debouncer_.cancel(FunctionTag::updateLocalIp);
}

void LocalIpUpdater::handleConnectivityChange(const std::vector<std::string>& kinds) {
  if (lastKinds_ && *lastKinds_ == kinds) return;
  lastKinds_ = kinds;
  std::string text = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) text += (i ? ", " : "") + kinds[i];
  logApp("connectivityChanged " + text + "]");
  debouncer_.call(
      FunctionTag::updateLocalIp, [this] { updateLocalIp(); }, 500);
}

void LocalIpUpdater::updateLocalIp() {
  const std::uint64_t mine = ++sequence_;
  c_.set(providers::localIpProvider, std::optional<std::string>{});
  timers_->start(300, [this, mine, alive = alive_] {
    if (!*alive || mine != sequence_) return;  // a newer look-up owns the result
    auto interfaces = lister_();
    if (!interfaces) {
      logApp("local IP: " + interfaces.error(), AppLogLevel::warning);
      return;
    }
    c_.set(providers::localIpProvider, std::optional<std::string>(pickLocalIp(*interfaces)));
  });
}

ConnectivityMonitor::ConnectivityMonitor(std::function<void(std::vector<std::string>)> onChange,
                                         QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
}

ConnectivityMonitor::~ConnectivityMonitor() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void ConnectivityMonitor::drain() {
  // The messages only say that something changed; the interfaces are read afresh.
  char buf[8192];
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
  auto interfaces = listInterfaces();
  if (onChange_)
    onChange_(interfaces ? connectionKinds(*interfaces) : std::vector<std::string>{"none"});
}

}  // namespace tessik::app::shell
