#include "component/ca/path_policy.h"

#include "common/pem/pem.h"
#include "constant/path.h"

namespace tessik::ca {

Result<std::string> ResolveSafeFile(std::string_view text, const PathPolicy& paths) {
  if (pem::LooksInline(text)) {
    return Fail(Errorf("not a file path ({})", pem::Describe(text)));
  }
  if (!paths.Resolve || !paths.IsSafePath || !paths.ErrNotSafePath) {
    return Fail("file paths are not allowed here");
  }
  std::string resolved = paths.Resolve(text);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

PathPolicy EnginePathPolicy() {
  PathPolicy paths;
  paths.Resolve = [](std::string_view path) { return constant::path().Resolve(path); };
  paths.IsSafePath = [](std::string_view path) { return constant::path().IsSafePath(path); };
  paths.ErrNotSafePath = [](std::string_view path) {
    return constant::path().ErrNotSafePath(path);
  };
  return paths;
}

}  // namespace tessik::ca
