#include <time.h>

#include <cerrno>

#include "component/ntp/ntp/system_clock.h"

namespace tessik::ntp {

namespace {

class RealtimeClockWriter final : public SystemClockWriter {
 public:
  Status SetSystemTime(std::chrono::system_clock::time_point utc) override {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(utc.time_since_epoch());
    auto sec = duration_cast<seconds>(since);
    auto nsec = since - sec;
    if (nsec.count() < 0) {
      nsec += seconds(1);
      sec -= seconds(1);
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec.count());
    ts.tv_nsec = static_cast<long>(nsec.count());
    // The call's own result decides; errno is only read when it reports a failure.
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Fail(Error::FromErrno(errno));
    return {};
  }
};

}  // namespace

std::shared_ptr<SystemClockWriter> NewPlatformClockWriter() {
  return std::make_shared<RealtimeClockWriter>();
}

}  // namespace tessik::ntp
