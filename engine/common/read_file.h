#pragma once
// Reads a whole small file (settings, keys, certificates) into memory.

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tessik {

// Whether a symbolic link as the path's last element is followed. Files the user names in a
// profile are opened with `Refuse`: the path was checked to stay in the home directory, and a
// link put in its place afterwards must not lead the read elsewhere.
enum class FinalLink { Follow, Refuse };

// Fails with "open <path>: <reason>" when the file cannot be read, and with
// "read <path>: file too large" past `maxBytes`, so a wrong path cannot exhaust memory.
Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes = 16 << 20,
                                  FinalLink link = FinalLink::Follow);

}  // namespace tessik
