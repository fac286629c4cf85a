#pragma once
// A blocking TCP client for raw protocol exchanges in tests: every wait is bounded.

#include <chrono>
#include <cstdint>
#include <string>

namespace tessik::testing {

class RawClient {
 public:
  // Connects to host:port (an IP literal); Ok() tells whether it did.
  RawClient(const std::string& host, uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until `n` bytes arrived, the peer closed or `limit` passed; what arrived.
  std::string Read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the peer closes (or `limit` passes, then Closed() stays false).
  std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once a read saw the end of the stream (or a reset).
  bool Closed() const { return closed_; }
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace tessik::testing
