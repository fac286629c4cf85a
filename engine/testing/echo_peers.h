#pragma once
// Echo servers on 127.0.0.1 with ports chosen by the system, in threads of their own, for tests
// whose peers (proxy servers) need a destination. Stopped and joined when the value goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessik::testing {

// Echoes every byte of every connection until the client ends it.
class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards clients_ between the accept thread and the destructor
  std::vector<std::thread> clients_;
  std::thread accept_;
};

// Echoes every datagram (up to 65535 bytes) to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessik::testing
