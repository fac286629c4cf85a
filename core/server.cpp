#include "core/server.h"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/utils/json.h"
#include "log/log.h"

namespace tessik::core {

namespace {

using Socket = asio::generic::stream_protocol::socket;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Line {
  std::string bytes;  // with its line feed
  bool pushed = false;
  std::function<void()> then;
};

// The one connection to the app and its writer.
class Channel {
 public:
  Channel(asio::any_io_executor executor, Socket socket)
      : executor_(std::move(executor)), socket_(std::move(socket)) {}

  const asio::any_io_executor& executor() const { return executor_; }
  Socket& socket() { return socket_; }

  void Queue(std::string bytes, bool pushed, std::function<void()> then) {
    bytes.push_back('\n');
    {
      std::lock_guard lock(mu_);
      if (pushed) {
        if (pushedBytes_ + bytes.size() > kPushedBacklog) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        pushedBytes_ += bytes.size();
      }
      queue_.push_back(Line{std::move(bytes), pushed, std::move(then)});
      if (writing_) return;
      writing_ = true;
    }
    Spawn(executor_, WriteLoop());
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Writes what is queued, in order, until the queue is empty. Only one runs at a time
  // (`writing_`), so it owns the socket's write side.
  Task<void> WriteLoop() {
    std::vector<Line> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(mu_);
        if (queue_.empty()) {
          writing_ = false;
          lock.unlock();
          ReportDrops();
          co_return;
        }
        // A bounded gather list per system call keeps one write from pinning a huge backlog.
        size_t bytes = 0;
        while (!queue_.empty() && batch.size() < 64 && bytes < (1 << 20)) {
          bytes += queue_.front().bytes.size();
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      buffers.clear();
      for (const auto& line : batch) buffers.push_back(asio::buffer(line.bytes));
      // A failed write is not reported; the next line is tried as usual (it fails as fast
      // once the app has gone, and the read loop ends the process then).
      co_await asio::async_write(socket_, buffers, kNoThrow);
      size_t pushed = 0;
      for (const auto& line : batch) {
        if (line.pushed) pushed += line.bytes.size();
      }
      {
        std::lock_guard lock(mu_);
        pushedBytes_ -= pushed;
      }
      for (auto& line : batch) {
        if (line.then) line.then();
      }
    }
  }

  // Tells the log, once the backlog has drained, how many pushed lines were lost. Never under
  // mu_: the log line itself may come back here as a pushed message.
  void ReportDrops() {
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    const uint64_t reported = reported_.exchange(dropped, std::memory_order_relaxed);
    if (dropped > reported) {
      log::Warnln("[APP] {} pushed messages dropped while the app was not reading",
                  dropped - reported);
    }
  }

  asio::any_io_executor executor_;
  Socket socket_;
  // Guards queue_, pushedBytes_ and writing_; held only to queue or take lines, never across
  // a write.
  std::mutex mu_;
  std::deque<Line> queue_;
  size_t pushedBytes_ = 0;  // bytes of pushed lines queued or being written
  bool writing_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reported_{0};
};

// Set once by startServer before the first action runs, never freed: engine hooks may fire
// from any thread until the process exits.
std::atomic<Channel*> channel{nullptr};

// A decimal integer with an optional sign, as the argument that names a TCP port.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Task<Result<Socket>> Dial(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  asio::generic::stream_protocol::endpoint endpoint;
  std::string what;
  if (IsDecimal(address)) {
    what = fmt::format("dial tcp 127.0.0.1:{}", address);
    std::string_view digits = address;
    if (digits.front() == '+') digits.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
      co_return Fail(fmt::format("{}: invalid port", what));
    }
    endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                       static_cast<unsigned short>(port));
  } else {
    what = fmt::format("dial unix {}", address);
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
      co_return Fail(fmt::format("{}: socket path too long", what));
    }
    endpoint = asio::local::stream_protocol::endpoint(address);
  }
  auto [ec] = co_await socket.async_connect(endpoint, kNoThrow);
  if (ec) co_return Fail(fmt::format("{}: connect: {}", what, ec.message()));
  co_return socket;
}

// Reads lines and starts one task per action until the channel ends.
Task<void> ReadLines(Channel& ch) {
  constexpr size_t kReadSize = 64 << 10;
  std::string buffer;
  size_t begin = 0;    // start of the line being assembled
  size_t scanned = 0;  // bytes after `begin` known to hold no line feed
  for (;;) {
    const size_t end = buffer.find('\n', begin + scanned);
    if (end == std::string::npos) {
      // Keep the partial line only; a long line grows the buffer as it arrives.
      if (begin > 0) {
        buffer.erase(0, begin);
        begin = 0;
      }
      scanned = buffer.size();
      const size_t old = buffer.size();
      buffer.resize(old + kReadSize);
      auto [ec, n] = co_await ch.socket().async_read_some(
          asio::buffer(buffer.data() + old, kReadSize), kNoThrow);
      buffer.resize(old + n);
      if (ec || n == 0) co_return;
      continue;
    }
    auto action = DecodeAction(std::string_view(buffer).substr(begin, end - begin));
    begin = end + 1;
    scanned = 0;
    if (!action) co_return;
    ActionResult result{action->Id, action->Method};
    Spawn(ch.executor(), handleAction(std::move(*action), std::move(result)));
  }
}

Task<void> ReadLoop(Channel& ch) {
  co_await ReadLines(ch);
  // The process ends next; the app sees the end of the stream at once.
  boost::system::error_code ignored;
  ch.socket().shutdown(asio::socket_base::shutdown_both, ignored);
}

void Push(std::string bytes, bool pushed, std::function<void()> then) {
  if (Channel* ch = channel.load(std::memory_order_acquire)) {
    ch->Queue(std::move(bytes), pushed, std::move(then));
  }
}

}  // namespace

Status startServer(std::string_view address) {
  auto executor = Workers::Default().Next();
  auto socket = BlockOn(executor, Dial(std::string(address)));
  if (!socket) return Fail(socket.error());
  auto* ch = new Channel(executor, std::move(*socket));
  channel.store(ch, std::memory_order_release);
  BlockOn(executor, ReadLoop(*ch));
  return {};
}

bool Connected() {
  return channel.load(std::memory_order_acquire) != nullptr;
}

asio::any_io_executor ChannelExecutor() {
  Channel* ch = channel.load(std::memory_order_acquire);
  return ch ? ch->executor() : Workers::Default().Next();
}

void send(std::string bytes) {
  Push(std::move(bytes), false, nullptr);
}

void sendThen(std::string bytes, std::function<void()> then) {
  Push(std::move(bytes), false, std::move(then));
}

void sendMessage(MessageType type, std::string_view data) {
  if (channel.load(std::memory_order_acquire) == nullptr) return;
  std::string line;
  line.reserve(data.size() + 64);
  line += R"({"id":"","method":"message","data":{"type":")";
  line += String(type);
  line += R"(","data":)";
  line += data;
  line += R"(},"code":0})";
  Push(std::move(line), true, nullptr);
}

void success(ActionResult& result, std::string data) {
  result.Data = std::move(data);
  result.Code = 0;
  send(result.Json());
}

void error(ActionResult& result, std::string data) {
  result.Data = std::move(data);
  result.Code = -1;
  send(result.Json());
}

uint64_t DroppedMessages() {
  Channel* ch = channel.load(std::memory_order_acquire);
  return ch ? ch->Dropped() : 0;
}

}  // namespace tessik::core
