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
};

}  // namespace tessik::testing
