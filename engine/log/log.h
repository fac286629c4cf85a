#pragma once
// The engine's one logger. Every call publishes an Event to the log stream's subscribers,
// whatever the current level, and prints a line on standard output when the level is at or
// above the current level. Formats are fmt format strings; a message carries its source tag
// at its head ("[DNS] ...").
// Safe to call from any thread; a call never waits on a subscriber: a subscriber whose
// 200-event queue is full loses the event (see Subscriber::Dropped).

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/enum_format.h"
#include "common/error.h"

// Readers of a subscription include common/observable/observable.h; the many callers that only
// log do not pay for it.
namespace tessik::observable {
template <typename T>
class Subscriber;
}  // namespace tessik::observable

namespace tessik::log {

enum class LogLevel : int64_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };

// "debug", "info", "warning", "error", "silent"; any other value "unknown".
std::string_view String(LogLevel level);
inline std::string_view MarshalText(LogLevel level) {
  return String(level);
}
// Case-insensitive "debug", "info", "warning", "error" or "silent"; anything else (also "warn")
// fails with "invalid log-level" and leaves `out` unchanged.
Status UnmarshalText(std::string_view text, LogLevel& out);

// One log message as subscribers receive it.
struct Event {
  log::LogLevel LogLevel = log::LogLevel::INFO;
  std::string Payload;  // the formatted message, no trailing line break

  // The level's text.
  std::string_view Type() const { return String(LogLevel); }
  // {"LogLevel":"<level text>","Payload":"<message>"}
  std::string MarshalJSON() const;
};

// The current printing level ("info" at start). Subscribers read it to filter themselves.
void SetLevel(LogLevel level);
LogLevel Level();

using Subscription = std::shared_ptr<observable::Subscriber<Event>>;
// A new subscription to the log stream; its queue holds up to 200 events.
Subscription Subscribe();
// Removes the subscription and closes its queue; a second call, or an unknown subscription,
// does nothing.
void UnSubscribe(const Subscription& sub);

// Publishes and prints one message; the format helpers below end here.
void Emit(LogLevel level, std::string payload);
// True when a message of this level would be seen by anyone (printed or subscribed); lets
// the helpers skip formatting for debug lines nobody reads. Two atomic loads.
bool Wanted(LogLevel level);
// Prints at the fatal level whatever the current level, publishes nothing, and ends the
// process with exit status 1.
[[noreturn]] void Fatal(std::string payload);

template <typename... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::DEBUG))
    Emit(LogLevel::DEBUG, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::INFO))
    Emit(LogLevel::INFO, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::WARNING)) {
    Emit(LogLevel::WARNING, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::ERROR))
    Emit(LogLevel::ERROR, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Where lines are printed (standard output at start); returns the previous target. Lets the
// tests and the benchmarks capture or discard the output.
std::FILE* SetOutput(std::FILE* out);

namespace detail {
// One printed line: `time="<RFC 3339, nanoseconds, offset>" level=<name> msg=<message>` with
// values quoted when they hold anything but letters, digits and + - . / @ ^ _; with colour, the
// level's four-letter tag in its colour, the bracketed time and the raw message.
// `utcOffsetSeconds` is the local zone's offset at `when`.
std::string FormatLine(std::string_view levelName, std::string_view message, int64_t unixNanos,
                       int32_t utcOffsetSeconds, bool color);
// The value as the line writes it: as is, or in double quotes with escapes.
std::string QuoteValue(std::string_view value);
}  // namespace detail

}  // namespace tessik::log
