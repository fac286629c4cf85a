#include "transport/ssr/obfs.h"

#include <cstring>
#include <map>

#include "common/pool/alloc.h"
#include "common/sync/latch.h"
#include "common/sync/mutex.h"

namespace tessik::ssr::obfs {

namespace {

constexpr size_t kReadChunk = 32768;

class Plain final : public Obfs {
 public:
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override {
    return conn;
  }
};

// random_head: a random head (4 to 99 bytes and the complement of their CRC-32) goes first;
// what is written meanwhile waits for the server's head, which is read once and dropped.
class RandomHeadConn final : public tools::LayerConn {
 public:
  explicit RandomHeadConn(std::unique_ptr<net::Conn> conn) : LayerConn(std::move(conn)) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (rawTransSent_) co_return co_await inner_->Write(data);
    // Held data is bounded: past the limit the writer waits for the server's head.
    while (hasSentHeader_ && !rawTransRecv_ && buf_.size() + data.size() > detail::kHeldLimit) {
      if (auto st = co_await answered_.Wait(); !st) co_return Fail(st.error());
    }
    auto guard = co_await lock_.Lock();
    if (!guard) co_return Fail(guard.error());
    if (rawTransSent_) co_return co_await inner_->Write(data);
    tools::Append(buf_, data);
    auto st = co_await Flush();
    if (!st) co_return Fail(st.error());
    co_return data.size();
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!rawTransRecv_) {
      pool::ScopedSlice chunk(kReadChunk);
      auto n = co_await inner_->Read(chunk.Span());
      if (!n) co_return Fail(n.error());
      rawTransRecv_ = true;
      if (answered_.Count() > 0) answered_.CountDown();
      auto guard = co_await lock_.Lock();
      if (!guard) co_return Fail(guard.error());
      if (auto st = co_await Flush(); !st) co_return Fail(st.error());
    }
    co_return co_await inner_->Read(out);
  }

  Status Close() override {
    if (answered_.Count() > 0) answered_.CountDown();
    return inner_->Close();
  }

 private:
  // Under the lock: the head first, then, once the server has answered, the held data.
  net::Awaitable<Status> Flush() {
    if (!hasSentHeader_) {
      hasSentHeader_ = true;
      const size_t length = 4 + tools::FastRandom(96);
      Bytes head;
      tools::AppendRandom(head, length);
      tools::PutLE32(head, ~tools::Crc32(head));
      auto written = co_await inner_->Write(head);
      if (!written) co_return Fail(written.error());
      co_return Status{};
    }
    if (!rawTransRecv_ || rawTransSent_) co_return Status{};
    Bytes held = std::move(buf_);
    buf_.clear();
    // Raw only once the held bytes are out: a write meanwhile waits for the lock, never
    // passes them.
    if (!held.empty()) {
      auto written = co_await inner_->Write(held);
      if (!written) co_return Fail(written.error());
    }
    rawTransSent_ = true;
    co_return Status{};
  }

  sync::Mutex lock_;
  sync::Latch answered_{1};
  bool hasSentHeader_ = false;
  bool rawTransSent_ = false;
  bool rawTransRecv_ = false;
  Bytes buf_;
};

class RandomHead final : public Obfs {
 public:
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override {
    return std::make_unique<RandomHeadConn>(std::move(conn));
  }
};

struct Entry {
  int overhead;
  std::shared_ptr<const Obfs> (*make)(std::shared_ptr<const Base>);
};

const std::map<std::string, Entry, std::less<>>& Registry() {
  static const auto* registry = new std::map<std::string, Entry, std::less<>>{
      {"plain",
       {0,
        [](std::shared_ptr<const Base>) -> std::shared_ptr<const Obfs> {
          static const auto* plain = new std::shared_ptr<const Obfs>(std::make_shared<Plain>());
          return *plain;
        }}},
      {"random_head",
       {0,
        [](std::shared_ptr<const Base>) -> std::shared_ptr<const Obfs> {
          return std::make_shared<RandomHead>();
        }}},
      {"http_simple",
       {0, [](std::shared_ptr<const Base> b) { return detail::NewHTTPObfs(std::move(b), false); }}},
      {"http_post",
       {0, [](std::shared_ptr<const Base> b) { return detail::NewHTTPObfs(std::move(b), true); }}},
      {"tls1.2_ticket_auth", {5, detail::NewTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, detail::NewTLS12Ticket}},
  };
  return *registry;
}

}  // namespace

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Fail(Errorf("Obfs {} not supported", name));
  return Picked{it->second.make(std::make_shared<const Base>(base)), it->second.overhead};
}

}  // namespace tessik::ssr::obfs
