#pragma once
// Lexical file-path rules of the two path flavours the engine meets: POSIX and Windows
// (drive letters and UNC volumes, '\' and '/' both separators, names compared without regard
// to ASCII case). The engine's own paths use the flavour of the platform it runs on; both
// flavours are always compiled so the rules can be checked anywhere. Nothing here touches the
// file system.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::constant {

enum class PathFlavor { Posix, Windows };

// The flavour of the platform this build runs on.
constexpr PathFlavor NativePathFlavor() {
#ifdef _WIN32
  return PathFlavor::Windows;
#else
  return PathFlavor::Posix;
#endif
}

namespace filepath {

// The leading volume: "C:" or "\\host\share" on Windows, always empty on POSIX.
std::string_view VolumeName(PathFlavor flavor, std::string_view path);
bool IsAbs(PathFlavor flavor, std::string_view path);
// The shortest equivalent path: repeated separators, "." and ".." elements folded; on Windows
// '/' becomes '\'. The empty path gives ".".
std::string Clean(PathFlavor flavor, std::string_view path);
// Joins the non-empty elements with the separator and cleans the result; "" when all are empty.
std::string Join(PathFlavor flavor, std::initializer_list<std::string_view> elems);
// The path of `target` relative to `base` after cleaning both ("." for the same path); nothing
// when there is none (different volumes, one rooted and the other not).
std::optional<std::string> Rel(PathFlavor flavor, std::string_view base, std::string_view target);
// True when the path stays below the directory it is evaluated in: not empty, not absolute or
// rooted, no ".." that climbs out, and on Windows no volume, colon or reserved device name.
bool IsLocal(PathFlavor flavor, std::string_view path);
// Splits a list of paths as the platform's PATH-like variables are written: at ':' on POSIX;
// at ';' on Windows, where double quotes group a part holding ';' and are removed. The empty
// text gives an empty list.
std::vector<std::string> SplitList(PathFlavor flavor, std::string_view list);

}  // namespace filepath
}  // namespace tessik::constant
