#include "transport/hysteria2/masquerade_file.h"

#include <string>
#include <system_error>

namespace tessik::transport::hysteria2 {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path; nothing for a bad escape or a byte no file name here may hold.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = HexValue(path[i + 1]);
      int lo = HexValue(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool Within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

Result<std::filesystem::path> MasqueradeRoot(const constant::Path& paths, std::string_view dir) {
  std::string resolved = paths.Resolve(dir);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  std::error_code ec;
  auto real = std::filesystem::canonical(resolved, ec);
  if (ec) return Fail(Errorf("masquerade directory {}: {}", resolved, ec.message()));
  if (!std::filesystem::is_directory(real)) {
    return Fail(Errorf("masquerade directory {}: not a directory", resolved));
  }
  return real;
}

std::optional<std::filesystem::path> MasqueradeFile(const std::filesystem::path& root,
                                                    std::string_view requestPath) {
  requestPath = requestPath.substr(0, requestPath.find_first_of("?#"));
  if (requestPath.empty() || requestPath.front() != '/') return std::nullopt;
  auto decoded = DecodePath(requestPath);
  if (!decoded) return std::nullopt;
  std::filesystem::path target = root;
  for (const auto& part : std::filesystem::path(*decoded).relative_path()) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    target /= part;
  }
  // Symbolic links are followed to where they really lead, which must still be inside.
  std::error_code ec;
  auto real = std::filesystem::canonical(target, ec);
  if (ec || !Within(root, real)) return std::nullopt;
  if (std::filesystem::is_directory(real, ec)) {
    real = std::filesystem::canonical(real / "index.html", ec);
    if (ec || !Within(root, real)) return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace tessik::transport::hysteria2
