#pragma once
// What the codec benchmarks share: a connection that takes every write and forgets it (or
// records it), or serves one recorded stream, and a one-shot coroutine runner.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <span>
#include <vector>

#include "common/net/conn.h"

namespace tessik::bench {

class MemoryConn final : public net::Conn {
 public:
  std::vector<uint8_t> recorded;
  bool record = false;
  std::span<const uint8_t> serve;
  size_t written = 0;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (serve.empty()) co_return Fail(ErrEOF());
    size_t n = std::min(out.size(), serve.size());
    std::memcpy(out.data(), serve.data(), n);
    serve = serve.subspan(n);
    co_return n;
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    written += bytes.size();
    if (record) recorded.insert(recorded.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

template <typename Body>
void RunOnce(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
}

}  // namespace tessik::bench
