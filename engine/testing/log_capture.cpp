#include "testing/log_capture.h"

#include "common/observable/observable.h"

namespace tessik::testing {

LogCapture::LogCapture() : sub_(log::Subscribe()) {}

LogCapture::~LogCapture() {
  log::UnSubscribe(sub_);
}

const std::string& LogCapture::Text() {
  while (auto event = sub_->TryPop()) {
    text_ += event->Payload;
    text_ += '\n';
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
