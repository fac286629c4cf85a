#pragma once
// The core is never started from the caller's file: the caller could rewrite it in place
// between the digest check and the start. It is copied once into a directory only root can
// write, the copy is hashed, and the copy is what runs.

#include <expected>
#include <string>

namespace tessik::helper::hub {

// The helper's state directory: $STATE_DIRECTORY (its first entry) or the installed default.
std::string stateDirectory();

// Makes `stateDir`/core (0700, owned by this process's user) and removes copies left there by
// an earlier run. Returns the directory's path, or a text saying why it cannot be used.
std::expected<std::string, std::string> prepareCoreDirectory(const std::string& stateDir);

struct CoreCopy {
  std::string path;    // the copy; empty when the source could not be read (nothing was made)
  std::string digest;  // SHA-256 of exactly the copy's bytes; empty when the source is unreadable
};

// Opens `source` once (no symbolic link, a regular file), copies it to a fresh file in
// `coreDir` and hashes the copy. A failure inside `coreDir` itself is an error text.
std::expected<CoreCopy, std::string> copyCoreProgram(const std::string& source,
                                                     const std::string& coreDir);

void removeCoreCopy(const std::string& path);

}  // namespace tessik::helper::hub
