#include "profiles/profile_files.h"

#include "core/atomic_file.h"

namespace tessik::app::profiles {

void writeBytesCreating(const std::string& path, std::string_view bytes) {
  writeStringCreating(path, std::string(bytes));
}

}  // namespace tessik::app::profiles
