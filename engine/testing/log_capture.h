#pragma once
// Collects the log events published while it is alive, so tests can look for a message.
// The stream's per-subscriber queue holds 200 events; a test that logs more reads in between.

#include <string>
#include <string_view>

#include "log/log.h"

namespace tessik::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every payload received so far, one per line.
  const std::string& Text();
  // Occurrences of `needle` in the text so far.
  int Count(std::string_view needle);
  bool Contains(std::string_view needle) { return Count(needle) > 0; }

 private:
  log::Subscription sub_;
  std::string text_;
};

}  // namespace tessik::testing
