#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "component/process/process.h"

namespace tessik::process {

std::string_view String(FindProcessMode mode) {
  switch (mode) {
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "strict") return FindProcessMode::Strict;
  if (lower == "always") return FindProcessMode::Always;
  if (lower == "off") return FindProcessMode::Off;
  return Fail(Error::New("invalid find process mode"));
}

Result<std::string> FindPackageName(std::string_view) {
  return Fail(Error::New("not support on this platform"));
}

namespace detail {

namespace {

std::optional<uint64_t> Hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// The kernel prints the address as 32-bit words in host (little-endian) order.
std::optional<net::IpAddr> ParseAddr(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t words = hex.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    auto word = Hex(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    for (size_t b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>(*word >> (8 * b));
  }
  if (words == 1) return net::IpAddr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return net::IpAddr::V6(bytes).Unmap();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<SocketRow> SearchTable(std::string_view table, bool tcp, const net::IpAddr& ip,
                                     uint16_t port) {
  net::IpAddr want = ip.Unmap();
  bool first = true;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    if (first) {  // the heading
      first = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 10) continue;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto rowPort = Hex(f[1].substr(colon + 1));
    if (!rowPort || *rowPort != port) continue;
    if (tcp && f[3] != "01") continue;
    auto rowIP = ParseAddr(f[1].substr(0, colon));
    if (!rowIP) continue;
    if (!(*rowIP == want) && !(!tcp && rowIP->IsUnspecified())) continue;
    // uid and inode are decimal.
    uint32_t uid = static_cast<uint32_t>(std::strtoul(std::string(f[7]).c_str(), nullptr, 10));
    uint64_t inode = std::strtoull(std::string(f[9]).c_str(), nullptr, 10);
    return SocketRow{inode, uid};
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool SameAddress(const inet_diag_msg& msg, const net::IpAddr& want, bool tcp) {
  net::IpAddr got;
  if (msg.idiag_family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), msg.id.idiag_src, 4);
    got = net::IpAddr::V4(b);
  } else {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), msg.id.idiag_src, 16);
    got = net::IpAddr::V6(b).Unmap();
  }
  return got == want || (!tcp && got.IsUnspecified());
}

// The socket of that local address and port, asked of the kernel's socket diagnostics, which
// filter by port in the kernel: the cost does not grow with the host's other sockets. A busy
// host holds tens of thousands of TCP sockets in TIME_WAIT, and printing its /proc table for
// every connection took seconds of a worker each. Outer nullopt: no answer from the kernel
// (no netlink here), so the caller reads the tables instead.
std::optional<std::optional<detail::SocketRow>> DiagSearch(int family, bool tcp,
                                                           const net::IpAddr& ip, uint16_t port) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;
  // A dump of the sockets whose local port is `port` (>= port and <= port: the equality
  // operation is missing from older kernels).
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op ops[4];
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = static_cast<uint8_t>(family);
  request.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  request.req.idiag_states = tcp ? (1u << 1) : ~0u;  // TCP: established only, as the tables
  request.attr.nla_len = sizeof(request.attr) + sizeof(request.ops);
  request.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  // Past the end (+4) rejects; reaching the end exactly accepts.
  request.ops[0] = {INET_DIAG_BC_S_GE, 8, 20};
  request.ops[1] = {0, 0, port};
  request.ops[2] = {INET_DIAG_BC_S_LE, 8, 12};
  request.ops[3] = {0, 0, port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(sock.fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(request))) return std::nullopt;

  const net::IpAddr want = ip.Unmap();
  std::optional<detail::SocketRow> found;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!found && ntohs(msg->id.idiag_sport) == port && SameAddress(*msg, want, tcp)) {
        found = detail::SocketRow{msg->idiag_inode, msg->idiag_uid};
      }
    }
  }
}

std::optional<std::string> OwnerOfInode(uint64_t inode) {
  std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      char buf[64];
      std::string link = fdDir + "/" + fd->d_name;
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<Owner> FindProcessName(std::string_view network, const net::IpAddr& ip, uint16_t port) {
  bool tcp = network == "tcp";
  if (!tcp && network != "udp") return Fail(Error::New("invalid network"));
  bool v4 = !ip.IsValid() || ip.Unmap().Is4();
  // A dual-stack socket shows an IPv4 peer in the v6 table as a mapped address.
  std::vector<std::string> tables = {std::string("/proc/net/") + (tcp ? "tcp" : "udp") +
                                     (v4 ? "" : "6")};
  if (v4) tables.push_back(std::string("/proc/net/") + (tcp ? "tcp6" : "udp6"));
  for (size_t i = 0; i < tables.size(); ++i) {
    const bool six = i > 0 || !v4;
    std::optional<detail::SocketRow> row;
    if (auto diag = DiagSearch(six ? AF_INET6 : AF_INET, tcp, ip, port)) {
      row = *diag;
    } else if (auto text = ReadSmallFile(tables[i])) {
      row = detail::SearchTable(*text, tcp, ip, port);
    }
    if (!row) continue;
    auto pid = OwnerOfInode(row->Inode);
    if (!pid) break;
    char buf[4096];
    std::string exe = "/proc/" + *pid + "/exe";
    ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
    if (n <= 0) return Fail(Error::FromErrno(errno));
    return Owner{row->Uid, std::string(buf, static_cast<size_t>(n))};
  }
  return Fail(Error::New("process not found"));
}

}  // namespace tessik::process
