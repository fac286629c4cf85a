#pragma once
// Memory figures of a process, for the engine's report of its own memory use.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tessik::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident (working-set) bytes
  uint64_t VMS = 0;  // private committed bytes
};

void to_json(nlohmann::json& j, const MemoryInfoStat& stat);  // {"rss": ..., "vms": ...}

// The system's error when the process does not exist or cannot be queried.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace tessik::memory
