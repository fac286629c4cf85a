#include "listener/sing_tun/device.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "log/log.h"

namespace tessik::listener::sing_tun {

namespace {

// One rtnetlink request: a header, the fixed part of the message and its attributes.
class NlRequest {
 public:
  NlRequest(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = Header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  }
  template <typename T>
  void Fixed(const T& body) {
    Append(&body, sizeof body);
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    Append(&a, sizeof a);
    Append(data, len);
  }
  void U32(uint16_t type, uint32_t value) { Attr(type, &value, sizeof value); }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t>& Bytes() {
    Header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return buf_;
  }

 private:
  void Append(const void* data, size_t len) {
    const size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(len));
    std::memcpy(buf_.data() + at, data, len);
  }
  std::vector<uint8_t> buf_;
};

class Netlink {
 public:
  Netlink() { fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends the request and waits for its acknowledgement; the kernel's refusal is the error.
  Status Call(NlRequest& request) {
    request.Header()->nlmsg_flags |= NLM_F_ACK;
    return Exchange(request, nullptr);
  }
  // Sends a dump request and calls `fn` with every message of the answer.
  Status Dump(NlRequest& request, const std::function<void(const nlmsghdr*)>& fn) {
    return Exchange(request, fn);
  }

 private:
  // Sends the request, then reads its answers until its acknowledgement, its error or the end
  // of its dump; `fn` sees the other messages.
  Status Exchange(NlRequest& request, const std::function<void(const nlmsghdr*)>& fn) {
    if (fd_ < 0) return Fail(Error::FromErrno(errno));
    const uint32_t seq = ++seq_;
    request.Header()->nlmsg_seq = seq;
    auto& bytes = request.Bytes();
    if (::send(fd_, bytes.data(), bytes.size(), 0) < 0) return Fail(Error::FromErrno(errno));
    std::vector<uint8_t> reply(32768);
    for (;;) {
      ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno));
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return Fail(Error::FromErrno(-e->error));
        }
        if (fn) fn(h);
      }
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

uint8_t FamilyOf(const net::Prefix& prefix) {
  return prefix.Addr().Is4() ? AF_INET : AF_INET6;
}

Status AddAddress(Netlink& nl, int index, const net::Prefix& prefix) {
  NlRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg ifa{};
  ifa.ifa_family = FamilyOf(prefix);
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa.ifa_index = static_cast<uint32_t>(index);
  req.Fixed(ifa);
  auto bytes = prefix.Addr().Bytes();
  req.Attr(IFA_LOCAL, bytes.data(), bytes.size());
  req.Attr(IFA_ADDRESS, bytes.data(), bytes.size());
  // No duplicate detection: the TUN's own IPv6 address must be usable (bound) at once.
  req.U32(IFA_FLAGS, IFA_F_NODAD);
  return nl.Call(req);
}

// Packets each queue holds for its reader before the kernel drops the next: the device's
// default of 500 is a millisecond of a fast UDP sender, which a reader that is not scheduled
// at once (a loaded machine) overruns; this holds about what the mixed port's UDP socket
// buffer does. Only what waits takes memory.
constexpr uint32_t kQueueLength = 4096;

Status SetLink(Netlink& nl, int index, uint32_t mtu) {
  NlRequest req(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  req.Fixed(ifi);
  req.U32(IFLA_MTU, mtu);
  req.U32(IFLA_TXQLEN, kQueueLength);
  return nl.Call(req);
}

Status Route(Netlink& nl, bool add, int index, uint32_t table, const net::Prefix& prefix) {
  NlRequest req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  rtmsg rt{};
  rt.rtm_family = FamilyOf(prefix);
  rt.rtm_dst_len = static_cast<uint8_t>(prefix.Bits());
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  req.Fixed(rt);
  req.U32(RTA_TABLE, table);
  const net::Prefix masked = prefix.Masked();
  auto bytes = masked.Addr().Bytes();
  if (prefix.Bits() > 0) req.Attr(RTA_DST, bytes.data(), bytes.size());
  req.U32(RTA_OIF, static_cast<uint32_t>(index));
  if (add) {
    // The applications' connections through the device end on this host, at the core: their
    // round trip is how soon its readers are scheduled, which the system's default control
    // (bbr here) took for a narrow path. With reno uploads through the system stack moved
    // 1.1-1.3x as much (1 and 8 streams, alternating runs) at less CPU per byte.
    static constexpr char kReno[] = "reno";
    std::array<uint8_t, RTA_SPACE(sizeof kReno)> metrics{};
    rtattr cc{};
    cc.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof kReno));
    cc.rta_type = RTAX_CC_ALGO;
    std::memcpy(metrics.data(), &cc, sizeof cc);
    std::memcpy(metrics.data() + RTA_LENGTH(0), kReno, sizeof kReno);
    req.Attr(RTA_METRICS, metrics.data(), metrics.size());
  }
  return nl.Call(req);
}

// A rule at `priority` for `family`: with `to` set, "to <to> lookup <table>", else "lookup
// <table>" for every destination. Deleting with only a priority removes the first rule there.
Status Rule(Netlink& nl, bool add, uint8_t family, uint32_t priority, uint32_t table,
            const net::Prefix* to) {
  NlRequest req(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE : 0);
  fib_rule_hdr frh{};
  frh.family = family;
  frh.action = add ? FR_ACT_TO_TBL : FR_ACT_UNSPEC;
  if (to != nullptr) frh.dst_len = static_cast<uint8_t>(to->Bits());
  req.Fixed(frh);
  req.U32(FRA_PRIORITY, priority);
  if (add) req.U32(FRA_TABLE, table);
  if (to != nullptr && to->Bits() > 0) {
    const net::Prefix masked = to->Masked();
    auto bytes = masked.Addr().Bytes();
    req.Attr(FRA_DST, bytes.data(), bytes.size());
  }
  return nl.Call(req);
}

// The rules of one run sit at the rule index and the one after it.
constexpr int kRulesPerRun = 2;

void RemoveRulesAt(Netlink& nl, int64_t ruleIndex) {
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    for (int i = 0; i < kRulesPerRun; ++i) {
      // Bounded: several exclusions share one priority.
      for (int n = 0; n < 4096; ++n) {
        if (!Rule(nl, false, family, static_cast<uint32_t>(ruleIndex + i), 0, nullptr)) break;
      }
    }
  }
}

// Reverse-path filtering would drop what the stack writes back with the original
// destination as source; only this device's setting is touched.
void RelaxReversePath(const std::string& name) {
  std::ofstream(fmt::format("/proc/sys/net/ipv4/conf/{}/rp_filter", name)) << "0";
}

}  // namespace

void RemoveStaleRules(int64_t ruleIndex) {
  Netlink nl;
  RemoveRulesAt(nl, ruleIndex);
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  if (options.FileDescriptor != 0) return Fail(Error::FromErrno(EINVAL));
  if (options.Name.empty() || options.Name.size() >= IFNAMSIZ) {
    return Fail(Errorf("invalid tun name: {}", options.Name));
  }
  // Rules a killed run left behind go first, whether or not this start succeeds.
  if (options.AutoRoute) RemoveStaleRules(options.RuleIndex);
  std::unique_ptr<Device> device(new Device());
  device->options_ = options;
  const uint32_t queues = std::max<uint32_t>(options.Queues, 1);
  for (uint32_t q = 0; q < queues; ++q) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Error::WithCause(fmt::format("open /dev/net/tun: {}", std::strerror(errno)),
                                   Error::FromErrno(errno)));
    }
    device->fds_.push_back(fd);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (options.GSO) ifr.ifr_flags |= IFF_VNET_HDR;
    if (queues > 1) ifr.ifr_flags |= IFF_MULTI_QUEUE;
    std::memcpy(ifr.ifr_name, options.Name.data(), options.Name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int err = errno;
      // A kernel without multiple queues still gives one: the device works, read by one
      // thread.
      if (q > 0) {
        log::Warnln("[TUN] queue {} of {}: {}", q, options.Name, std::strerror(err));
        ::close(device->fds_.back());
        device->fds_.pop_back();
        break;
      }
      return Fail(Error::WithCause(fmt::format("create {}: {}", options.Name, std::strerror(err)),
                                   Error::FromErrno(err)));
    }
  }
  if (options.GSO) {
    device->vnetHdr_ = true;
    const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(device->Fd(), TUNSETOFFLOAD, offload) < 0) {
      // The header stays: packets then simply come and go whole.
      log::Warnln("[TUN] enable offload on {}: {}", options.Name, std::strerror(errno));
    }
  }
  device->index_ = static_cast<int>(::if_nametoindex(options.Name.c_str()));
  if (device->index_ == 0) return Fail(Error::FromErrno(errno));
  if (auto st = device->Configure(); !st) {
    (void)device->Close();
    return Fail(st.error());
  }
  return device;
}

Device::~Device() {
  (void)Close();
}

Status Device::Configure() {
  Netlink nl;
  RelaxReversePath(options_.Name);
  for (const auto* list : {&options_.Inet4Address, &options_.Inet6Address}) {
    for (const auto& prefix : *list) {
      if (auto st = AddAddress(nl, index_, prefix); !st) {
        return Fail(Error::Wrap(st.error(), fmt::format("add address {}", prefix.String())));
      }
    }
  }
  if (auto st = SetLink(nl, index_, options_.MTU); !st) {
    return Fail(Error::Wrap(st.error(), "set link up"));
  }
  if (options_.GSO) {
    NlRequest req(RTM_NEWLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index_;
    req.Fixed(ifi);
    req.U32(IFLA_GSO_MAX_SIZE, options_.GSOMaxSize);
    if (auto st = nl.Call(req); !st) {
      log::Warnln("[TUN] set gso max size of {}: {}", options_.Name, st.error());
    }
  }
  if (options_.AutoRoute) return InstallRoutes();
  return {};
}

Status Device::InstallRoutes() {
  Netlink nl;
  routed_ = true;
  const auto table = static_cast<uint32_t>(options_.TableIndex);
  const auto excludeAt = static_cast<uint32_t>(options_.RuleIndex);
  const auto lookupAt = static_cast<uint32_t>(options_.RuleIndex + 1);
  struct Family {
    uint8_t family;
    const std::vector<net::Prefix>* addresses;
    const std::vector<net::Prefix>* routes;
    const std::vector<net::Prefix>* excludes;
    const char* all;
  };
  for (const Family& f : {Family{AF_INET, &options_.Inet4Address, &options_.Inet4RouteAddress,
                                 &options_.Inet4RouteExcludeAddress, "0.0.0.0/0"},
                          Family{AF_INET6, &options_.Inet6Address, &options_.Inet6RouteAddress,
                                 &options_.Inet6RouteExcludeAddress, "::/0"}}) {
    if (f.addresses->empty()) continue;  // the device carries no traffic of this family
    std::vector<net::Prefix> routes = *f.routes;
    if (routes.empty()) routes.push_back(*net::Prefix::Parse(f.all));
    for (const auto& prefix : routes) {
      if (auto st = Route(nl, true, index_, table, prefix); !st) {
        return Fail(Error::Wrap(st.error(), fmt::format("add route {}", prefix.String())));
      }
    }
    for (const auto& prefix : *f.excludes) {
      if (auto st = Rule(nl, true, f.family, excludeAt, RT_TABLE_MAIN, &prefix); !st) {
        return Fail(Error::Wrap(st.error(), fmt::format("add rule to {}", prefix.String())));
      }
    }
    if (auto st = Rule(nl, true, f.family, lookupAt, table, nullptr); !st) {
      return Fail(Error::Wrap(st.error(), "add rule"));
    }
  }
  if (options_.StrictRoute) {
    auto strict = StrictRoute::Install(options_.Name, options_.StrictRouteMark);
    if (!strict) return Fail(strict.error());
    strict_ = std::move(*strict);
  }
  return {};
}

void Device::RemoveRoutes() {
  strict_.reset();
  if (!routed_) return;
  routed_ = false;
  Netlink nl;
  RemoveRulesAt(nl, options_.RuleIndex);
  // The table's routes name the device and go with it; those of a device that stays (never
  // the case here) would be removed one by one.
}

Status Device::Close() {
  RemoveRoutes();
  // Closing the last descriptor of a non-persistent device removes it with its addresses and
  // routes.
  Status result;
  for (int fd : fds_) {
    if (::close(fd) != 0) result = Fail(Error::FromErrno(errno));
  }
  fds_.clear();
  return result;
}

std::string DefaultRouteInterface(int family) {
  Netlink nl;
  NlRequest req(RTM_GETROUTE, NLM_F_DUMP);
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(family);
  req.Fixed(rt);
  std::string name;
  uint32_t bestMetric = UINT32_MAX;
  (void)nl.Dump(req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
    uint32_t table = m->rtm_table;
    int oif = 0;
    uint32_t metric = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), sizeof metric);
    }
    if (table != RT_TABLE_MAIN || oif == 0 || metric >= bestMetric) return;
    std::array<char, IF_NAMESIZE> buf{};
    if (::if_indextoname(static_cast<unsigned>(oif), buf.data()) == nullptr) return;
    bestMetric = metric;
    name = buf.data();
  });
  return name;
}

struct NetworkMonitor::State {
  int netlink = -1;
  int wake = -1;
  std::thread thread;
};

Result<std::unique_ptr<NetworkMonitor>> NetworkMonitor::Start(Callback onChange) {
  auto state = std::make_shared<State>();
  state->netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (state->netlink < 0) return Fail(Error::FromErrno(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(state->netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int err = errno;
    ::close(state->netlink);
    return Fail(Error::FromErrno(err));
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    int err = errno;
    ::close(state->netlink);
    return Fail(Error::FromErrno(err));
  }
  state->thread =
      std::thread([netlink = state->netlink, wake = state->wake, onChange = std::move(onChange)] {
        std::vector<uint8_t> buf(16384);
        for (;;) {
          std::array<pollfd, 2> fds{pollfd{netlink, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
          if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if ((fds[1].revents & POLLIN) != 0) return;
          if ((fds[0].revents & POLLIN) == 0) continue;
          // Drain what queued up, then tell once.
          while (::recv(netlink, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
          }
          onChange();
        }
      });
  std::unique_ptr<NetworkMonitor> monitor(new NetworkMonitor());
  monitor->state_ = std::move(state);
  return monitor;
}

NetworkMonitor::~NetworkMonitor() {
  (void)Close();
}

Status NetworkMonitor::Close() {
  if (!state_) return {};
  uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->wake);
  ::close(state_->netlink);
  state_.reset();
  return {};
}

}  // namespace tessik::listener::sing_tun
