#pragma once
// A scripted stream connection for tests: each Read delivers the next queued chunk (or
// error); writes are recorded. Reads of an empty script wait until `Push` or Close.

#include <deque>
#include <string>
#include <variant>

#include "common/net/conn.h"
#include "common/sync/channel.h"

namespace tessik::testing {

class FakeConn : public net::Conn {
 public:
  using Item = std::variant<std::string, Error>;

  void Push(Item item) { (void)inbox_.TrySend(std::move(item)); }
  std::string written;
  bool closed = false;
  int reads = 0;
  net::Addr local = net::Addr::Tcp(net::IpAddr::V4(10, 0, 0, 1), 1000);
  net::Addr remote = net::Addr::Tcp(net::IpAddr::V4(10, 0, 0, 2), 2000);

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    ++reads;
    if (!pending_.empty()) co_return TakePending(buffer);
    auto item = co_await inbox_.Receive();
    if (!item) co_return Fail(closed ? ErrNetClosing() : ErrEOF());
    if (auto* err = std::get_if<Error>(&*item)) co_return Fail(*err);
    pending_ = std::get<std::string>(*item);
    co_return TakePending(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (closed) co_return Fail(ErrNetClosing());
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return bytes.size();
  }
  Status Close() override {
    closed = true;
    inbox_.Close();
    return {};
  }
  net::Addr LocalAddr() const override { return local; }
  net::Addr RemoteAddr() const override { return remote; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline t) override {
    read_deadline = t;
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  net::Deadline read_deadline = net::kNoDeadline;

 private:
  size_t TakePending(std::span<uint8_t> buffer) {
    size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  sync::Channel<Item> inbox_{1024};
  std::string pending_;
};

}  // namespace tessik::testing
