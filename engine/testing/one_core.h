#pragma once
// Runs a check on a thread narrowed to one of the process's cores, as a process started under
// taskset or in a cpuset sees its CPUs. Gives what `check` returns, or a default value when the
// affinity could not be read or narrowed.

#include <sched.h>

#include <thread>
#include <utility>

namespace tessik::testing {

template <class Check>
auto OnOneCore(Check check) {
  decltype(check()) result{};
  std::thread([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) == 0) result = check();
  }).join();
  return result;
}

}  // namespace tessik::testing
