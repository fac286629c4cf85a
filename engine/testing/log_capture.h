#pragma once
// Collects what the logger prints while it is alive, so tests can look for a line. Only one
// may exist at a time.

#include <string>
#include <string_view>

namespace tessik::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture (once) and returns everything printed meanwhile.
  const std::string& Text();
  // Occurrences of `needle` in the captured text; ends the capture.
  int Count(std::string_view needle);
  bool Contains(std::string_view needle) { return Count(needle) > 0; }

 private:
  bool capturing_ = true;
  std::string text_;
};

}  // namespace tessik::testing
