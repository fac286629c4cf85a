#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tessik::testing {

LogCapture::LogCapture() {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
  Text();
}

const std::string& LogCapture::Text() {
  if (capturing_) {
    std::fflush(stdout);
    text_ = ::testing::internal::GetCapturedStdout();
    capturing_ = false;
  }
  return text_;
}

int LogCapture::Count(std::string_view needle) {
  const std::string& text = Text();
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace tessik::testing
