#pragma once
// Process-wide switches of the engine's persistent profile.

#include <atomic>

namespace tessik::profile {

// Whether a group's selected proxy is written to and restored from the cache file. On at
// process start; the configuration applier sets it from "store-selected" on every apply.
inline std::atomic<bool> StoreSelected{true};

}  // namespace tessik::profile
