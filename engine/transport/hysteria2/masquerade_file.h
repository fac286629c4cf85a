#pragma once
// Where the "file" masquerade finds what a request asks for. Its directory comes from a
// profile, which may have been downloaded, and it is served to anyone who probes the server:
// the directory must pass the engine's safe-path check, and no request path may leave it,
// whether by "..", an encoded "%2e%2e" or "%2f", or a symbolic link that points outside.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "constant/path.h"

namespace tessik::transport::hysteria2 {

// The directory as an absolute real path, or the safe-path refusal.
Result<std::filesystem::path> MasqueradeRoot(const constant::Path& paths, std::string_view dir);

// The regular file that `requestPath` (the request target, query allowed) names inside `root`
// (a real path, as MasqueradeRoot gives it), "index.html" for a directory; nothing when the
// path is malformed, leaves the root, or names no regular file.
std::optional<std::filesystem::path> MasqueradeFile(const std::filesystem::path& root,
                                                    std::string_view requestPath);

}  // namespace tessik::transport::hysteria2
