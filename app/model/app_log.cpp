#include "model/app_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessik::app {
namespace {

std::mutex sinkMutex;  // guards sink; taken by every log call and by setAppLogSink
AppLogSink sink;

}  // namespace

void logApp(std::string_view text, AppLogLevel level) {
  std::lock_guard lock(sinkMutex);
  if (sink) {
    sink(level, text);
    return;
  }
  std::string line = "[APP] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

AppLogSink setAppLogSink(AppLogSink next) {
  std::lock_guard lock(sinkMutex);
  return std::exchange(sink, std::move(next));
}

}  // namespace tessik::app
