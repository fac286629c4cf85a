#pragma once
// What a TLS connection puts on the wire, for tests that look at how it cuts its records:
// a tap that keeps every byte written through it, and the record sizes in those bytes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"

namespace tessik::testing {

// Forwards to the wrapped connection and appends every byte written to `wire`.
class WriteTap final : public net::ConnWrapper {
 public:
  WriteTap(std::unique_ptr<net::Conn> inner, std::shared_ptr<std::string> wire)
      : ConnWrapper(std::move(inner)), wire_(std::move(wire)) {}
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto n = co_await inner_->Write(bytes);
    if (n) wire_->append(reinterpret_cast<const char*>(bytes.data()), *n);
    co_return n;
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

 private:
  std::shared_ptr<std::string> wire_;
};

// The lengths of the records of content type `type` in `wire`, in order (the last record is
// left out when it is cut short).
inline std::vector<size_t> TlsRecordLengths(std::string_view wire, uint8_t type = 23) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= wire.size();) {
    const size_t len = static_cast<uint8_t>(wire[at + 3]) << 8 | static_cast<uint8_t>(wire[at + 4]);
    if (at + 5 + len > wire.size()) break;
    if (static_cast<uint8_t>(wire[at]) == type) out.push_back(len);
    at += 5 + len;
  }
  return out;
}

}  // namespace tessik::testing
