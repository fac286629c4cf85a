#pragma once
// Ports on 127.0.0.1 for the peers a test starts and that cannot report a port of their own;
// shared by the engine's and the app's tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

namespace tessik::testing::loopback_port {

inline bool Bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` against the other test processes on the machine, which run side by side and
// each keep their own record of what they handed out: a lock on the port's byte of one shared
// file, which the system lets go when the process ends. Without that file (another user's),
// nothing is claimed and the bind checks alone decide.
inline bool Claim(uint16_t port) {
  static const int fd = ::open("/tmp/tessik-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(fd, F_SETLK, &lock) == 0 || (errno != EACCES && errno != EAGAIN);
}

// A port free for TCP and UDP on 127.0.0.1 a moment ago, never the same one twice on the
// machine while the process that took it runs.
// It lies outside the kernel's ephemeral range: every outgoing connection on the machine takes
// its local port from that range, and one of them (thousands a second while tests run side by
// side) could take a port between this pick and the peer's bind, leaving the peer without its
// listener and the test dialling nothing. Some peers (v2ray) bind with SO_REUSEPORT, so a port
// picked twice would be shared by two of them without a word: none leaves here twice, and none
// that another test process holds (two processes picking at random from the same stretch met
// on one port now and then, and the second peer found it taken).
inline uint16_t Pick() {
  static std::mutex mu;
  static std::set<uint16_t> handedOut;
  static std::minstd_rand rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // The wider stretch outside the range, clear of the registered ports services are set up on.
  int from = 10000, to = low - 1;
  if (65535 - high > to - from) from = high + 1, to = 65535;
  std::lock_guard lock(mu);
  if (to > from) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<uint16_t>(from + static_cast<int>(rng() % (to - from + 1)));
      if (handedOut.count(port) || !Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port) ||
          !Claim(port)) {
        continue;
      }
      handedOut.insert(port);
      return port;
    }
  }
  // A machine whose ephemeral range covers everything: whatever the kernel hands out.
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const uint16_t port = ntohs(addr.sin_port);
    if (handedOut.insert(port).second) return port;
  }
}

}  // namespace tessik::testing::loopback_port
