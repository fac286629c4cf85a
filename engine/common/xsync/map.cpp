#include "common/xsync/map.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessik::xsync::detail {

namespace {

// Processors this process may run on at once, and never more than the machine has.
int64_t Parallelism() {
  const auto logical = static_cast<uint32_t>(std::thread::hardware_concurrency());
  uint32_t allowed = logical;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    allowed = static_cast<uint32_t>(CPU_COUNT(&set));
  }
  if (logical == 0) return allowed;
  return std::min(allowed, logical);
}

}  // namespace

int64_t ResizeHelperLimit() {
  static const int64_t limit =
      std::clamp<int64_t>(Parallelism() - 1, 1, static_cast<int64_t>(kHelperMask));
  return limit;
}

void UnexpectedResizeHint(int hint) {
  std::fprintf(stderr, "unexpected resize hint: %d\n", hint);
  std::abort();
}

}  // namespace tessik::xsync::detail
