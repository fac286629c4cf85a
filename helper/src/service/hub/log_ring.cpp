#include "service/hub/log_ring.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "service/hub/utf8.h"

namespace tessik::helper::hub {

namespace {

// A fixed circle of entries: a full ring overwrites its oldest string in place, so a steady
// stream of lines reuses the entries' storage instead of allocating per line.
struct LogRing {
  std::mutex mutex;  // guards everything below; taken by pushLog(s) and joinLogs only
  std::array<std::string, kLogRingCapacity> entries;
  size_t oldest = 0;
  size_t count = 0;

  void appendLocked(std::string_view text) {
    size_t slot = (oldest + count) % kLogRingCapacity;
    if (count == kLogRingCapacity) {
      oldest = (oldest + 1) % kLogRingCapacity;
    } else {
      ++count;
    }
    std::string& entry = entries[slot];
    entry.assign(text);
    entry.push_back('\n');
  }
};

// Never destroyed: detached reader threads may still push while the process exits.
LogRing& ring() {
  static LogRing* instance = new LogRing();
  return *instance;
}

}  // namespace

void pushLog(std::string_view text) {
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  r.appendLocked(text);
}

void pushLogs(std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  // Only the last entries can survive one batch.
  if (texts.size() > kLogRingCapacity) texts = texts.last(kLogRingCapacity);
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  for (std::string_view text : texts) r.appendLocked(text);
}

std::string joinLogs() {
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  size_t total = 0;
  for (size_t i = 0; i < r.count; ++i) total += r.entries[(r.oldest + i) % kLogRingCapacity].size();
  std::string joined;
  joined.reserve(total + r.count);
  for (size_t i = 0; i < r.count; ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(r.entries[(r.oldest + i) % kLogRingCapacity]);
  }
  return joined;
}

void forwardChildStderr(int fd) {
  constexpr size_t kBufferSize = 8192;
  std::vector<char> buffer(kBufferSize);
  std::string pending;  // the start of a line that a later read completes
  std::vector<std::string_view> lines;

  // Hands one line to `lines`; false when it is not UTF-8 and capture must end.
  auto take = [&lines](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!isValidUtf8(line)) return false;
    lines.push_back(line);
    return true;
  };

  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of the stream (or a failed read): what is pending is the last line.
      lines.clear();
      if (n == 0 && !pending.empty() && take(pending)) pushLogs(lines);
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    lines.clear();
    bool valid = true;
    while (valid) {
      size_t lineEnd = chunk.find('\n');
      if (lineEnd == std::string_view::npos) break;
      std::string_view line = chunk.substr(0, lineEnd + 1);
      chunk.remove_prefix(lineEnd + 1);
      if (!pending.empty()) {
        pending.append(line);
        valid = take(pending);
        // `pending` must stay as it is until the batch is pushed.
        if (valid) {
          pushLogs(lines);
          lines.clear();
        }
        pending.clear();
      } else {
        valid = take(line);
      }
    }
    pushLogs(lines);
    if (!valid) break;
    pending.append(chunk);
  }
  ::close(fd);
}

}  // namespace tessik::helper::hub
