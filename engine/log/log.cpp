#include "log/log.h"

#include <cstdio>

// Minimal stand-in until the log stream lands: prints at info and above.
namespace tessik::log {

bool Wanted(LogLevel level) { return level >= LogLevel::INFO; }

void Emit(LogLevel level, std::string payload) {
  static const char* const kNames[] = {"debug", "info", "warning", "error", "silent"};
  std::fprintf(stdout, "level=%s msg=\"%s\"\n", kNames[static_cast<int>(level)], payload.c_str());
}

}  // namespace tessik::log
