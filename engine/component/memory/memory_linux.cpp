#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "component/memory/memory.h"

namespace tessik::memory {

void to_json(nlohmann::json& j, const MemoryInfoStat& stat) {
  j = nlohmann::json{{"rss", stat.RSS}, {"vms", stat.VMS}};
}

// /proc/<pid>/statm gives page counts: size resident shared text lib data dt. The resident
// set is the working set; "data" (private data and stack mappings) is the nearest Linux
// figure to the private committed memory that the Windows counters report.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  const std::string path = fmt::format("/proc/{}/statm", pid);
  std::FILE* file = pid > 0 ? std::fopen(path.c_str(), "re") : nullptr;
  if (file == nullptr) {
    // No entry under /proc means there is no such process.
    const int err = pid <= 0 || errno == ENOENT ? ESRCH : errno;
    return Fail(Error::FromErrno(err));
  }
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  const int fields = std::fscanf(file, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared,
                                 &text, &lib, &data);
  std::fclose(file);
  if (fields != 6) return Fail(Errorf("unexpected contents of {}", path));
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident * page, data * page};
}

}  // namespace tessik::memory
