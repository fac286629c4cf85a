#include "core/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/utils/json.h"
#include "core/channel.h"
#include "log/log.h"

namespace tessik::core {

namespace {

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

// Dials the app from the thread that then reads the channel: the connection is never handed
// to a worker's event loop, which would otherwise wake for every line the app sends.
Result<int> Dial(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string what;
  if (IsDecimal(address)) {
    what = fmt::format("dial tcp 127.0.0.1:{}", address);
    std::string_view digits = address;
    if (digits.front() == '+') digits.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
      return Fail(fmt::format("{}: invalid port", what));
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    what = fmt::format("dial unix {}", address);
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    if (address.size() >= sizeof(un->sun_path)) {
      return Fail(fmt::format("{}: socket path too long", what));
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.data(), address.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  const int family = storage.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("{}: socket: {}", what, std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on in the background: wait for its outcome.
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    rc = error == 0 ? 0 : -1;
    errno = error;
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(fmt::format("{}: connect: {}", what, std::strerror(error)));
  }
  if (family == AF_INET) {
    // Answers are small and often several are in flight: without this, Nagle's algorithm holds
    // each one back until the app acknowledges the one before (a delayed ACK, tens of ms).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Reads what the app sent, waiting as long as it takes; 0 at the end of the stream or on a
// failure. The socket blocks (the writers never wait on it: they send with MSG_DONTWAIT), so
// one read both waits and takes the bytes.
size_t ReadSome(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// Lines at least this long are decoded aside: their parse would otherwise hold up the answers
// to every line behind them (the app polls "getIsInit" and the traffic while it waits).
constexpr size_t kDecodeAsideFrom = 256 << 10;

// Decodes long lines one at a time on a thread of its own and starts their actions; a line that
// is no action ends the channel there, as it does on the reader. The reader hands a line over
// only once the one before it is decoded, so a flood of long lines holds one of them at a time.
// Touched by the reader and its own thread.
class AsideDecoder {
 public:
  explicit AsideDecoder(Channel& ch) : ch_(ch) {}

  void Decode(std::string line) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !busy_; });
    line_ = std::move(line);
    busy_ = true;
    if (!started_) {
      // Lives as long as the process: the read loop's end ends the process.
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    changed_.notify_all();
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return line_.has_value(); });
      const std::string line = std::move(*line_);
      line_.reset();
      lock.unlock();
      std::optional<Action> action = DecodeAction(line);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      lock.unlock();
      if (!action) {
        // The reader sees the end of the stream and ends the process.
        ::shutdown(ch_.fd(), SHUT_RDWR);
        return;
      }
      ActionResult result{action->Id, action->Method};
      Spawn(ch_.executor(), handleAction(std::move(*action), std::move(result)));
    }
  }

  Channel& ch_;
  // Guards line_ (handed over, not yet taken), busy_ (a line is handed over or being decoded)
  // and started_; taken by the reader and Loop, never across a decode.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> line_;
  bool busy_ = false;
  bool started_ = false;
};

// Reads lines and starts one task per action until the channel ends. Runs on the thread that
// started the server, which has nothing else to do: a blocking read wakes straight into the
// answer of a polled action, without a hop through a worker's event loop.
void ReadLines(Channel& ch) {
  constexpr size_t kReadSize = 64 << 10;
  const int fd = ch.fd();
  // Read into a fixed chunk: growing the line buffer for each read would clear 64 KiB first.
  std::vector<char> chunk(kReadSize);
  std::string buffer;
  size_t begin = 0;    // start of the line being assembled
  size_t scanned = 0;  // bytes after `begin` known to hold no line feed
  bool held = false;   // answering a run of lines that arrived together
  // Never destroyed: its thread may still decode when the process ends.
  auto* aside = new AsideDecoder(ch);
  for (;;) {
    const size_t end = buffer.find('\n', begin + scanned);
    if (end == std::string::npos) {
      if (held) {
        ch.Release();
        held = false;
      }
      // Keep the partial line only; a long line grows the buffer as it arrives.
      if (begin > 0) {
        buffer.erase(0, begin);
        begin = 0;
      }
      scanned = buffer.size();
      const size_t n = ReadSome(fd, chunk);
      if (n == 0) return;
      buffer.append(chunk.data(), n);
      continue;
    }
    const std::string_view line = std::string_view(buffer).substr(begin, end - begin);
    begin = end + 1;
    scanned = 0;
    if (line.size() >= kDecodeAsideFrom) {
      aside->Decode(std::string(line));
      continue;
    }
    auto action = DecodeAction(line);
    if (!action) {
      if (held) ch.Release();
      return;
    }
    if (!held && buffer.find('\n', begin) != std::string::npos) {
      ch.Hold();
      held = true;
    }
    ActionResult result{action->Id, action->Method};
    if (!answerAtOnce(*action, result)) {
      Spawn(ch.executor(), handleAction(std::move(*action), std::move(result)));
    }
  }
}

void Push(std::string bytes, bool pushed, std::function<void()> then,
          std::string* spare = nullptr) {
  if (Channel* ch = channel.load(std::memory_order_acquire)) {
    ch->Queue(std::move(bytes), pushed, std::move(then), spare);
  }
}

// The room of a message line this thread sent earlier, handed back by the channel: the next
// message is built in it (a "request" message goes for every connection).
thread_local std::string tSpareLine;

}  // namespace

Status startServer(std::string_view address) {
  auto fd = Dial(std::string(address));
  if (!fd) return Fail(fd.error());
  auto* ch = new Channel(Workers::Default().Next(), *fd);
  channel.store(ch, std::memory_order_release);
  ReadLines(*ch);
  // The process ends next; the app sees the end of the stream at once.
  ::shutdown(ch->fd(), SHUT_RDWR);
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

namespace {

constexpr std::string_view kMessageHead = R"({"id":"","method":"message","data":{"type":")";
constexpr std::string_view kMessageMiddle = R"(","data":)";
constexpr std::string_view kMessageTail = R"(},"code":0})";

}  // namespace

std::string messageHead(MessageType type, size_t dataSize) {
  const std::string_view name = String(type);
  // Sized exactly, with room for the line end the channel adds: a line that outgrew its room
  // was copied into one twice as large, for every connection's record among others.
  std::string line = std::move(tSpareLine);
  line.clear();
  line.reserve(kMessageHead.size() + name.size() + kMessageMiddle.size() + dataSize +
               kMessageTail.size() + 1);
  line += kMessageHead;
  line += name;
  line += kMessageMiddle;
  return line;
}

void sendMessageLine(std::string line) {
  if (channel.load(std::memory_order_acquire) == nullptr) return;
  line += kMessageTail;
  Push(std::move(line), true, nullptr, &tSpareLine);
}

void sendMessage(MessageType type, std::string_view data) {
  if (channel.load(std::memory_order_acquire) == nullptr) return;
  std::string line = messageHead(type, data.size());
  line += data;
  sendMessageLine(std::move(line));
}

void success(ActionResult& result, std::string data) {
  result.Data = std::move(data);
  result.Code = 0;
  send(result.Json());
}

void successWritten(std::string line) {
  line += ActionResult::Tail(0);
  send(std::move(line));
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
