#pragma once
// The engine's one logger. Every call publishes an Event to the log stream's subscribers,
// whatever the current level, and prints a line on standard output when the level is at or
// above the current level. Formats are fmt format strings; a message carries its source tag
// at its head ("[DNS] ...").
// Safe to call from any thread; a call never waits on a subscriber.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tessik::log {

enum class LogLevel : int64_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };

// Publishes and prints one message; the format helpers below end here.
void Emit(LogLevel level, std::string payload);
// True when a message of this level would be seen by anyone (printed or subscribed); lets
// the helpers skip formatting for debug lines nobody reads.
bool Wanted(LogLevel level);

template <typename... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::DEBUG)) Emit(LogLevel::DEBUG, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::INFO)) Emit(LogLevel::INFO, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::WARNING)) {
    Emit(LogLevel::WARNING, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  if (Wanted(LogLevel::ERROR)) Emit(LogLevel::ERROR, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tessik::log
