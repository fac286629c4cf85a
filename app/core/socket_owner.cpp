#include "core/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace tessik::app {
namespace {

// Asks the kernel's socket diagnostics for IPv4 TCP sockets and calls `each` with every answer
// until it returns true; whether one did, or none when the kernel could not be asked (no
// socket diagnostics in this kernel): the caller then reads the socket table instead. An exact
// request names one socket (the kernel looks it up, however many sockets the host has); a dump
// walks only the states asked for.
std::optional<bool> querySockets(const inet_diag_req_v2& request, bool dump,
                                 const std::function<bool(const inet_diag_msg&)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.header.nlmsg_seq = 1;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<bool> answer;
  bool failed = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    failed = true;
  }
  alignas(nlmsghdr) char buffer[16384];
  while (!answer && !failed) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); !answer && !failed && NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        answer = false;
      } else if (h->nlmsg_type == NLMSG_ERROR) {
        // An exact request for a socket that does not exist is answered this way.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
          answer = false;
        } else {
          failed = true;
        }
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                 h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) &&
                 each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)))) {
        answer = true;
      }
    }
    // An exact request has one answer and no closing message.
    if (!dump && !answer && !failed) answer = false;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return answer;
}

constexpr const char* kLoopbackHex = "0100007F";  // 127.0.0.1 as the table writes it
constexpr const char* kAnyHex = "00000000";
constexpr int kListenState = 0x0A;
constexpr int kEstablishedState = 0x01;

struct Entry {
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  int state = 0;
  SocketOwner owner;
};

bool parseAddress(const std::string& field, std::string& address, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  address = field.substr(0, colon);
  try {
    port = static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  return true;
}

// The same from the socket table /proc/net/tcp (read whole: slow on a host with many sockets),
// for a kernel without socket diagnostics.
template <class F>
std::optional<SocketOwner> scanTable(F matches) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    Entry e;
    unsigned long uid = 0, timeout = 0;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (!parseAddress(local, e.localAddress, e.localPort) ||
        !parseAddress(remote, e.remoteAddress, e.remotePort)) {
      continue;
    }
    try {
      e.state = std::stoi(state, nullptr, 16);
    } catch (...) {
      continue;
    }
    e.owner = {static_cast<uid_t>(uid), inode};
    if (matches(e)) return e.owner;
  }
  return std::nullopt;
}

inet_diag_req_v2 tcpRequest(std::uint32_t states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

SocketOwner ownerOf(const inet_diag_msg& m) {
  return {static_cast<uid_t>(m.idiag_uid), m.idiag_inode};
}

}  // namespace

std::optional<SocketOwner> findConnectedSocket(std::uint16_t localPort, std::uint16_t remotePort) {
  inet_diag_req_v2 request = tcpRequest(1u << TCP_ESTABLISHED);
  request.id.idiag_sport = htons(localPort);
  request.id.idiag_dport = htons(remotePort);
  request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  std::optional<SocketOwner> owner;
  const auto asked = querySockets(request, false, [&](const inet_diag_msg& m) {
    // The lookup finds the socket whatever its state: only a connection counts.
    if (m.idiag_state != TCP_ESTABLISHED) return false;
    owner = ownerOf(m);
    return true;
  });
  if (asked) return owner;
  return scanTable([&](const Entry& e) {
    return e.state == kEstablishedState && e.localAddress == kLoopbackHex &&
           e.localPort == localPort && e.remoteAddress == kLoopbackHex &&
           e.remotePort == remotePort;
  });
}

std::optional<SocketOwner> findListeningSocket(std::uint16_t port) {
  std::optional<SocketOwner> owner;
  const auto asked = querySockets(tcpRequest(1u << TCP_LISTEN), true, [&](const inet_diag_msg& m) {
    const std::uint32_t address = ntohl(m.id.idiag_src[0]);
    if (ntohs(m.id.idiag_sport) != port || (address != INADDR_LOOPBACK && address != INADDR_ANY)) {
      return false;
    }
    owner = ownerOf(m);
    return true;
  });
  if (asked) return owner;
  return scanTable([&](const Entry& e) {
    return e.state == kListenState && e.localPort == port &&
           (e.localAddress == kLoopbackHex || e.localAddress == kAnyHex);
  });
}

bool processHoldsSocket(pid_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (wanted.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tessik::app
