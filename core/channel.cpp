#include "core/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <vector>

#include "log/log.h"

namespace tessik::core {

namespace {

// A bounded gather list per system call keeps one write from pinning a huge backlog.
constexpr size_t kGatherLines = 64;
constexpr size_t kGatherBytes = 1 << 20;

}  // namespace

Channel::Channel(asio::any_io_executor executor, int fd)
    : executor_(std::move(executor)), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  writer_ = std::thread([this] { WriteLoop(); });
}

Channel::~Channel() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  writer_.join();
  if (wake_ >= 0) ::close(wake_);
  ::close(fd_);
}

void Channel::Queue(std::string bytes, bool pushed, std::function<void()> then,
                    std::string* spare) {
  bytes.push_back('\n');
  std::vector<Line> done;
  {
    std::lock_guard lock(mu_);
    if (spare != nullptr && !spares_.empty()) {
      *spare = std::move(spares_.back());
      spares_.pop_back();
    }
    if (pushed) {
      // Past the backlog a pushed line is dropped, unless it is the only one waiting (a line
      // longer than the backlog still goes out whole).
      if (pushedBytes_ > 0 && pushedBytes_ + bytes.size() > kPushedBacklog) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      pushedBytes_ += bytes.size();
      const size_t counted = bytes.size();
      queue_.push_back(Line{std::move(bytes), 0, counted, std::move(then)});
      if (!writing_ && !held_) StartWriting();
      return;
    }
    size_t sent = 0;
    if (!writing_ && !held_ && !then) {
      // Nothing is being written: the line usually fits the socket's buffer at once, which
      // spares each answer a hop to the writer. Only what did not fit is queued, so lines
      // still go out whole and in order.
      sent = SendNow(bytes);
      if (sent == bytes.size()) return;
    }
    queue_.push_back(Line{std::move(bytes), sent, 0, std::move(then)});
    if (held_) return;
    urgent_ = true;
    if (gathering_) {
      // The gathered pushed lines go now with the answer behind them.
      SendQueueNow(done);
      work_.notify_one();
    } else if (!writing_) {
      StartWriting();
    }
  }
  Finished(done);
}

void Channel::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Channel::Release() {
  std::vector<Line> done;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    if (queue_.empty()) return;
    urgent_ = true;
    if (writing_ && !gathering_) return;  // the writer is sending and goes on without a pause
    // The answers of a run of lines usually fit the socket's buffer: one gathered write here
    // spares the hop to the writer.
    SendQueueNow(done);
    if (!writing_ && !queue_.empty()) {
      StartWriting();
    } else {
      work_.notify_one();
    }
  }
  Finished(done);
}

void Channel::SendQueueNow(std::vector<Line>& done) {
  while (!queue_.empty()) {
    const size_t before = done.size();
    if (!SendLines(queue_, done) || done.size() == before) break;
  }
  for (size_t i = 0; i < done.size(); ++i) pushedBytes_ -= done[i].counted;
  Recycle(done);
  if (queue_.empty()) urgent_ = false;
}

void Channel::Recycle(std::vector<Line>& done) {
  for (Line& line : done) {
    if (spares_.size() >= kSpareLines) return;
    if (line.bytes.capacity() > kSpareRoom) continue;
    line.bytes.clear();
    spares_.push_back(std::move(line.bytes));
  }
}

void Channel::Finished(std::vector<Line>& done) {
  for (Line& line : done) {
    if (line.then) asio::post(executor_, std::move(line.then));
  }
}

void Channel::StartWriting() {
  writing_ = true;
  work_.notify_one();
}

size_t Channel::SendNow(std::string_view bytes) {
  // Non-blocking and without SIGPIPE: a gone app makes it fail, and the writer (which ignores
  // write failures) takes the line.
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool Channel::SendLines(std::deque<Line>& lines, std::vector<Line>& done) {
  std::array<iovec, kGatherLines> iov{};
  size_t count = 0;
  size_t bytes = 0;
  for (auto it = lines.begin(); it != lines.end() && count < kGatherLines && bytes < kGatherBytes;
       ++it, ++count) {
    iov[count].iov_base = it->bytes.data() + it->sent;
    iov[count].iov_len = it->bytes.size() - it->sent;
    bytes += iov[count].iov_len;
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  auto written = static_cast<size_t>(n);
  while (!lines.empty()) {
    Line& front = lines.front();
    const size_t rest = front.bytes.size() - front.sent;
    if (written < rest) {
      front.sent += written;
      break;
    }
    written -= rest;
    done.push_back(std::move(front));
    lines.pop_front();
  }
  return true;
}

bool Channel::WaitForRoom() {
  std::array<pollfd, 2> fds{pollfd{.fd = fd_, .events = POLLOUT, .revents = 0},
                            pollfd{.fd = wake_, .events = POLLIN, .revents = 0}};
  for (;;) {
    const int n = ::poll(fds.data(), wake_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

// Writes what is queued, in order, until the channel goes. Only it writes while `writing_` is
// set, so it owns the socket's write side then.
void Channel::WriteLoop() {
  std::deque<Line> batch;
  std::vector<Line> done;
  bool drained = true;  // the last batch took the whole queue: new lines may be gathered
  for (;;) {
    if (!done.empty()) {
      {
        std::lock_guard lock(mu_);
        for (const Line& line : done) pushedBytes_ -= line.counted;
        Recycle(done);
      }
      for (Line& line : done) {
        if (line.then) asio::post(executor_, std::move(line.then));
      }
      done.clear();
    }
    {
      std::unique_lock lock(mu_);
      if (batch.empty() && queue_.empty()) {
        writing_ = false;
        lock.unlock();
        ReportDrops();
        lock.lock();
        work_.wait(lock, [this] { return stop_ || (writing_ && !queue_.empty()); });
      }
      if (stop_) return;
      if (batch.empty() && !urgent_ && drained) {
        // Only pushed lines wait: more of them are gathered before one write takes them all
        // (a backlog longer than one write goes on without a pause).
        gathering_ = true;
        work_.wait_for(lock, kPushedLinger, [this] { return stop_ || urgent_; });
        gathering_ = false;
        if (stop_) return;
        // An answer may have sent everything meanwhile.
        if (queue_.empty()) continue;
      }
      size_t bytes = 0;
      for (const Line& line : batch) bytes += line.bytes.size() - line.sent;
      while (!queue_.empty() && batch.size() < kGatherLines && bytes < kGatherBytes) {
        bytes += queue_.front().bytes.size() - queue_.front().sent;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      drained = queue_.empty();
      if (drained) urgent_ = false;
    }
    if (!SendLines(batch, done) || (!batch.empty() && done.empty() && !WaitForRoom())) {
      // A failed write is not reported; the next lines are tried as usual (they fail as fast
      // once the app has gone, and the read loop ends the process then).
      for (Line& line : batch) done.push_back(std::move(line));
      batch.clear();
    }
  }
}

// Tells the log, once the backlog has drained, how many pushed lines were lost. Never under
// mu_: the log line itself may come back here as a pushed message.
void Channel::ReportDrops() {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const uint64_t reported = reported_.exchange(dropped, std::memory_order_relaxed);
  if (dropped > reported) {
    log::Warnln("[APP] {} pushed messages dropped while the app was not reading",
                dropped - reported);
  }
}

}  // namespace tessik::core
