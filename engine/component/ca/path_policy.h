#pragma once
// How settings that may name a file find it and decide whether it may be read: the
// engine's path record (home directory, safe paths) supplies these three operations.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::ca {

struct PathPolicy {
  // A relative path joined to the home directory; an absolute path unchanged.
  std::function<std::string(std::string_view)> Resolve;
  // True when the path lies below the home directory or a configured safe path.
  std::function<bool(std::string_view)> IsSafePath;
  // The refusal error for a resolved path.
  std::function<Error(std::string_view)> ErrNotSafePath;
};

// The engine's own rules: its home directory and the safe paths of its path record.
PathPolicy EnginePathPolicy();

// Resolves `text` as a file setting: the resolved path, or why it may not be read. Text that
// cannot be a path (inline PEM, control characters) is refused without echoing it.
Result<std::string> ResolveSafeFile(std::string_view text, const PathPolicy& paths);

}  // namespace tessik::ca
