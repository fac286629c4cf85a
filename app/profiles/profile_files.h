#pragma once

// The file operations of the profiles: whole-file writes that create what is missing, and the
// checks a downloaded or picked file passes before it becomes a profile.

#include <string>
#include <string_view>

namespace tessik::app::profiles {

// Creates the file and its missing parent directories when needed, then writes `bytes` as its
// whole content: through a temporary file beside it and a rename, so a reader never sees half
// of it. Raises std::runtime_error with the reason on failure.
void writeBytesCreating(const std::string& path, std::string_view bytes);

}  // namespace tessik::app::profiles
