#pragma once
// SHA-256 digests of program files, as 64 lowercase hexadecimal characters.

#include <string>

namespace tessik::helper::hub {

// The digest of what `fd` holds from its current offset to its end; the empty text when a read
// fails.
std::string sha256FdHex(int fd);
// The digest of the file at `path`; the empty text when it cannot be opened or read.
std::string sha256FileHex(const std::string& path);

}  // namespace tessik::helper::hub
