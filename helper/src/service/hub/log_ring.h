#pragma once
// The last 100 lines of the supervised core's error output, kept for the life of the process
// across every core started. Thread-safe: reader threads push, request handlers read.

#include <span>
#include <string>
#include <string_view>

namespace tessik::helper::hub {

inline constexpr size_t kLogRingCapacity = 100;

// Appends the entry for one line: the text and a line feed; the oldest entry goes first when
// the ring is full.
void pushLog(std::string_view text);
// Appends several entries under one hold of the ring's lock, in order.
void pushLogs(std::span<const std::string_view> texts);
// Every entry, oldest first, joined with a line feed; the empty text when there is none.
std::string joinLogs();

// The body of a reader thread: reads the child's error output from `fd` (owned, closed at the
// end) one line at a time through a buffer of 8192 bytes and appends each line to the ring,
// without its line feed and a carriage return just before it. A line longer than the buffer is
// kept whole. Ends at the end of the stream, at a read failure, or at the first line that is
// not UTF-8 (that line and everything after it are dropped).
void forwardChildStderr(int fd);

}  // namespace tessik::helper::hub
