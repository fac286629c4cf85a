#include "core/socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tessik::app {
namespace {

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

template <class F>
std::optional<SocketOwner> scan(F matches) {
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

}  // namespace

std::optional<SocketOwner> findConnectedSocket(std::uint16_t localPort, std::uint16_t remotePort) {
  return scan([&](const Entry& e) {
    return e.state == kEstablishedState && e.localAddress == kLoopbackHex &&
           e.localPort == localPort && e.remoteAddress == kLoopbackHex &&
           e.remotePort == remotePort;
  });
}

std::optional<SocketOwner> findListeningSocket(std::uint16_t port) {
  return scan([&](const Entry& e) {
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
