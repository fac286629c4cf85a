#pragma once
// Reads a whole small file (settings, keys, certificates) into memory.

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tessik {

// Fails with "open <path>: <reason>" when the file cannot be read, and with
// "read <path>: file too large" past `maxBytes`, so a wrong path cannot exhaust memory.
Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes = 16 << 20);

}  // namespace tessik
