#include "testing/echo_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tessik::testing {

namespace {

int BoundSocket(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits at most 100 ms for `fd` to become readable, so loops see their stop flag.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

TcpEcho::TcpEcho() {
  fd_ = BoundSocket(SOCK_STREAM, &port_);
  (void)::listen(fd_, 128);
  accept_ = std::thread([this] {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      clients_.emplace_back([this, client] {
        std::vector<char> buffer(65536);
        while (!stop_) {
          if (!Readable(client)) continue;
          ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          for (ssize_t sent = 0; sent < n;) {
            ssize_t w =
                ::send(client, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += w;
          }
        }
        ::close(client);
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  accept_.join();
  std::lock_guard lock(mu_);
  for (auto& t : clients_) t.join();
  ::close(fd_);
}

UdpEcho::UdpEcho() {
  fd_ = BoundSocket(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] {
    std::vector<char> buffer(65536);
    while (!stop_) {
      if (!Readable(fd_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        (void)::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

}  // namespace tessik::testing
