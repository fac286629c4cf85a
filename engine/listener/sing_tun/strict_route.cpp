#include "listener/sing_tun/strict_route.h"

#include <dirent.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "log/log.h"

namespace tessik::listener::sing_tun {

namespace {

// The descriptors open now.
std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return fds;
}

// The library opens its netlink socket without close-on-exec: a program the core started
// would hold it, and the table with it, after the core is gone.
void CloseOnExecNewNetlink(const std::set<int>& before) {
  for (int fd : OpenFds()) {
    if (before.contains(fd)) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Device names go into the rules as text: only the characters of ordinary interface names.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status Run(nft_ctx* ctx, const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0) return {};
  std::string text = nft_ctx_get_error_buffer(ctx);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Fail(Errorf("nftables: {}", text.empty() ? "refused" : text));
}

}  // namespace

std::string StrictRoute::TableName(const std::string& device) {
  std::string name = "tessik_";
  for (char c : device) name.push_back((c == '-' || c == '.') ? '_' : c);
  return name;
}

Result<std::unique_ptr<StrictRoute>> StrictRoute::Install(const std::string& device,
                                                          uint32_t mark) {
  if (!PlainName(device)) return Fail(Errorf("strict route: unusable device name {:?}", device));
  const std::set<int> before = OpenFds();
  std::unique_ptr<StrictRoute> route(new StrictRoute());
  route->ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (route->ctx_ == nullptr) return Fail(Errorf("strict route: nftables unavailable"));
  nft_ctx_buffer_output(route->ctx_);
  nft_ctx_buffer_error(route->ctx_);
  route->table_ = TableName(device);
  const std::string t = "inet " + route->table_;
  // A table of the same name left by another program is replaced; one of ours cannot be
  // left (it goes with its owner).
  (void)Run(route->ctx_, "delete table " + t + "\n");
  std::string rules = fmt::format(
      "add table {0} {{ flags owner; }}\n"
      "add chain {0} output {{ type filter hook output priority filter; policy accept; }}\n"
      "add rule {0} output oifname {{ \"{1}\", \"lo\" }} accept\n",
      t, device);
  if (mark != 0) rules += fmt::format("add rule {} output meta mark {} accept\n", t, mark);
  rules += fmt::format(
      "add rule {0} output udp dport 53 drop\n"
      "add rule {0} output tcp dport 53 drop\n",
      t);
  auto st = Run(route->ctx_, rules);
  CloseOnExecNewNetlink(before);
  if (!st) return Fail(Error::Wrap(st.error(), "strict route"));
  return route;
}

StrictRoute::~StrictRoute() {
  if (ctx_ == nullptr) return;
  if (auto st = Run(ctx_, "delete table inet " + table_ + "\n"); !st) {
    log::Warnln("[TUN] remove strict route: {}", st.error());
  }
  // Freeing the context closes its socket, which would remove the table anyway.
  nft_ctx_free(ctx_);
}

}  // namespace tessik::listener::sing_tun
