#pragma once
// Writing the machine's clock. Behind an interface so that nothing but the running core ever
// touches the real clock; tests hand services a fake.

#include <chrono>
#include <memory>

#include "common/error.h"

namespace tessik::ntp {

class SystemClockWriter {
 public:
  virtual ~SystemClockWriter() = default;
  // Sets the system clock to `utc`; the error is the system's own.
  virtual Status SetSystemTime(std::chrono::system_clock::time_point utc) = 0;
};

// The operating system's clock. It succeeds only when the process already holds the right to
// set the time; it asks for no privilege itself.
std::shared_ptr<SystemClockWriter> NewPlatformClockWriter();

}  // namespace tessik::ntp
