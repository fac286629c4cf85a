#pragma once
// A scripted stream connection (FakeConn) that also keeps every write apart, for tests that
// look at how a transport cuts what it sends.

#include <string>
#include <vector>

#include "testing/netbuf_fake_conn.h"

namespace tessik::testing {

class RecordingConn : public FakeConn {
 public:
  // Every write, in order (FakeConn::written holds them joined).
  std::vector<std::string> writes;

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!closed) writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return co_await FakeConn::Write(bytes);
  }
  // A gathered write is one write.
  net::Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    std::string joined;
    for (auto part : parts) joined.append(reinterpret_cast<const char*>(part.data()), part.size());
    co_return co_await Write({reinterpret_cast<const uint8_t*>(joined.data()), joined.size()});
  }
};

}  // namespace tessik::testing
