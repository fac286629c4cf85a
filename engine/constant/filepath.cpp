#include "constant/filepath.h"

#include <algorithm>

namespace tessik::constant::filepath {

namespace {

bool IsWin(PathFlavor flavor) {
  return flavor == PathFlavor::Windows;
}

bool IsSep(PathFlavor flavor, char c) {
  return c == '/' || (IsWin(flavor) && c == '\\');
}

char Sep(PathFlavor flavor) {
  return IsWin(flavor) ? '\\' : '/';
}

char FoldASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Element and volume comparison: Windows names ignore ASCII case.
bool SameWord(PathFlavor flavor, std::string_view a, std::string_view b) {
  if (!IsWin(flavor)) return a == b;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldASCII(x) == FoldASCII(y);
         });
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

size_t VolumeNameLen(PathFlavor flavor, std::string_view path) {
  if (!IsWin(flavor)) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  // UNC form \\host\share (also \\.\device and \\?\path): the volume runs to the end of the
  // second element.
  if (path.size() >= 3 && IsSep(flavor, path[0]) && IsSep(flavor, path[1]) &&
      !IsSep(flavor, path[2])) {
    size_t n = 3;
    while (n < path.size() && !IsSep(flavor, path[n])) ++n;  // host
    if (n + 1 < path.size() && !IsSep(flavor, path[n + 1])) {
      ++n;
      while (n < path.size() && !IsSep(flavor, path[n])) ++n;  // share
    }
    return n;
  }
  return 0;
}

bool IsUNC(PathFlavor flavor, std::string_view path) {
  return IsWin(flavor) && path.size() >= 2 && IsSep(flavor, path[0]) && IsSep(flavor, path[1]);
}

std::string FromSlash(PathFlavor flavor, std::string s) {
  if (IsWin(flavor)) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool IsReservedBaseName(std::string_view name) {
  auto upper3 = [&]() {
    std::string u(name.substr(0, 3));
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  };
  if (name.size() == 3) {
    auto u = upper3();
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  }
  if (name.size() >= 4) {
    auto u = upper3();
    if (u == "COM" || u == "LPT") {
      auto rest = name.substr(3);
      if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
      // Superscript one, two and three count as digits to Windows.
      return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
    }
  }
  return SameWord(PathFlavor::Windows, name, "CONIN$") ||
         SameWord(PathFlavor::Windows, name, "CONOUT$");
}

// A device name with any extension ("NUL.txt", "COM1:") or trailing spaces opens the device on
// some Windows versions; refusing all of them is the safe reading.
bool IsReservedName(std::string_view element) {
  std::string_view base = element;
  if (auto cut = base.find_first_of(".:"); cut != std::string_view::npos)
    base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsReservedBaseName(base);
}

}  // namespace

std::string_view VolumeName(PathFlavor flavor, std::string_view path) {
  return path.substr(0, VolumeNameLen(flavor, path));
}

bool IsAbs(PathFlavor flavor, std::string_view path) {
  if (!IsWin(flavor)) return !path.empty() && path[0] == '/';
  size_t l = VolumeNameLen(flavor, path);
  if (l == 0) return false;
  if (IsUNC(flavor, path)) return true;
  path.remove_prefix(l);
  return !path.empty() && IsSep(flavor, path[0]);
}

std::string Clean(PathFlavor flavor, std::string_view path) {
  const char sep = Sep(flavor);
  size_t volLen = VolumeNameLen(flavor, path);
  std::string volume = FromSlash(flavor, std::string(path.substr(0, volLen)));
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    if (volLen > 1 && IsUNC(flavor, path)) return volume;
    return volume + ".";
  }
  bool rooted = IsSep(flavor, rest[0]);

  std::vector<std::string_view> elems;
  size_t leadingDotDots = 0;  // ".." kept at the head of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    if (IsSep(flavor, rest[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < rest.size() && !IsSep(flavor, rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem == ".") continue;
    if (elem == "..") {
      if (elems.size() > leadingDotDots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++leadingDotDots;
      }
      continue;
    }
    elems.push_back(elem);
  }

  std::string out = volume;
  if (rooted) out += sep;
  // A relative Windows path whose first element holds a colon would read as a drive ("a/../c:"
  // must not become "c:"); a leading ".\" keeps it relative.
  if (IsWin(flavor) && !rooted && volLen == 0 && !elems.empty() &&
      elems.front().find(':') != std::string_view::npos) {
    out += ".\\";
  }
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += sep;
    out += elems[k];
  }
  if (out.empty() || (out == volume && !rooted)) out += '.';
  return FromSlash(flavor, std::move(out));
}

std::string Join(PathFlavor flavor, std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (joined.empty()) {
      joined = e;
      continue;
    }
    if (IsWin(flavor)) {
      char last = joined.back();
      if (IsSep(flavor, last)) {
        // Never build a UNC path ("\\") out of non-UNC elements.
        while (!e.empty() && IsSep(flavor, e.front())) e.remove_prefix(1);
      } else if (last != ':') {
        // After a bare drive ("C:") the next element stays relative to that drive's directory.
        joined += '\\';
      }
    } else {
      joined += '/';
    }
    joined += e;
  }
  if (joined.empty()) return {};
  return Clean(flavor, joined);
}

std::optional<std::string> Rel(PathFlavor flavor, std::string_view basePath,
                               std::string_view targetPath) {
  const char sep = Sep(flavor);
  std::string_view baseVol = VolumeName(flavor, basePath);
  std::string_view targVol = VolumeName(flavor, targetPath);
  std::string baseClean = Clean(flavor, basePath);
  std::string targClean = Clean(flavor, targetPath);
  if (SameWord(flavor, targClean, baseClean)) return std::string(".");
  std::string_view base = std::string_view(baseClean).substr(VolumeNameLen(flavor, baseClean));
  std::string_view targ = std::string_view(targClean).substr(VolumeNameLen(flavor, targClean));
  std::string sepText(1, sep);
  if (base == ".") {
    base = {};
  } else if (base.empty() && IsUNC(flavor, baseVol)) {
    // A bare \\host\share base is its own root.
    base = sepText;
  }
  bool baseSlashed = !base.empty() && base[0] == sep;
  bool targSlashed = !targ.empty() && targ[0] == sep;
  if (baseSlashed != targSlashed || !SameWord(flavor, baseVol, targVol)) return std::nullopt;

  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!SameWord(flavor, targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements remain: climb out of each before going down into the target.
    size_t seps = std::count(base.begin() + b0, base.end(), sep);
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) {
      out += sep;
      out += "..";
    }
    if (t0 != tl) {
      out += sep;
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

bool IsLocal(PathFlavor flavor, std::string_view path) {
  if (path.empty()) return false;
  if (!IsWin(flavor)) {
    if (IsAbs(flavor, path)) return false;
  } else {
    if (IsSep(flavor, path[0])) return false;  // rooted on the current drive
    // Colons are only valid as drive letters, which are never local.
    if (path.find(':') != std::string_view::npos) return false;
  }
  bool hasDots = false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t start = i;
    while (i < path.size() && !IsSep(flavor, path[i])) ++i;
    std::string_view elem = path.substr(start, i - start);
    if (elem == "." || elem == "..") hasDots = true;
    if (IsWin(flavor) && IsReservedName(elem)) return false;
    ++i;
  }
  std::string cleaned = hasDots ? Clean(flavor, path) : std::string(path);
  if (cleaned == "..") return false;
  if (cleaned.size() >= 3 && cleaned.compare(0, 2, "..") == 0 && IsSep(flavor, cleaned[2])) {
    return false;
  }
  return true;
}

std::vector<std::string> SplitList(PathFlavor flavor, std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  if (!IsWin(flavor)) {
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
      if (i == list.size() || list[i] == ':') {
        out.emplace_back(list.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  bool quoted = false;
  std::string part;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  out.push_back(std::move(part));
  return out;
}

}  // namespace tessik::constant::filepath
