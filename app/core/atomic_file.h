#pragma once

// Whole-file writes that a kill cannot tear. Plain POSIX, no toolkit: the system-proxy guard
// links it too.

#include <string>

namespace tessik::app {

// Replaces the file's content with `text` through a temporary file beside it (fsync, rename,
// mode 0600), creating missing parent directories; a kill never leaves half a file. Raises
// the file system's error.
void writeStringCreating(const std::string& path, const std::string& text);

}  // namespace tessik::app
