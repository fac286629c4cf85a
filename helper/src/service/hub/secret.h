#pragma once
// The shared secret that every route but /ping asks for. The installer writes 64 lowercase
// hexadecimal characters to <state directory>/secret, owned by the installing user and
// readable by nobody else, in a directory only root can write; the file's owner is also the
// only user whose home directory a started core may be given.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tessik::helper::hub {

struct Secret {
  std::string value;  // 64 lowercase hexadecimal characters
  uid_t owner = 0;    // the installing user
};

// Reads and checks the secret of `stateDir`; a text saying why it cannot be used otherwise.
std::expected<Secret, std::string> loadSecret(const std::string& stateDir);

// True when `authorization` is "Bearer " and the secret; compared in constant time.
bool bearerMatches(const Secret& secret, std::string_view authorization);

// True when `path` resolves to a directory owned by `owner`.
bool isDirectoryOf(const std::string& path, uid_t owner);

}  // namespace tessik::helper::hub
