#include "constant/path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "constant/version.h"

namespace tessik::constant {

namespace {

// The boolean texts of environment switches; anything else (also "yes") reads as false.
bool ParseEnvBool(const std::optional<std::string>& value) {
  if (!value) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue);
}

std::string TrimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

struct GeoNames {
  std::mutex mu;  // guards the three names; held only to copy a text in or out
  std::string geoSite = "GeoSite.dat";
  std::string geoIP = "GeoIP.dat";
  std::string asn = "ASN.mmdb";
};

GeoNames& geoNames() {
  static GeoNames names;
  return names;
}

}  // namespace

PathEnvironment PathEnvironment::Current() {
  PathEnvironment env;
  env.flavor = NativePathFlavor();
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) env.userHome = profile;
#else
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.userHome = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    env.userHome = pw->pw_dir;
  }
#endif
  std::error_code ec;
  env.workingDir = std::filesystem::current_path(ec).string();
  env.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  env.exists = [](const std::string& p) {
    std::error_code err;
    auto st = std::filesystem::status(p, err);
    return !err && std::filesystem::exists(st);
  };
  return env;
}

std::string NotSafePathError::Text() const {
  return fmt::format(
      "path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", Path,
      fmt::join(SafePaths, " "));
}

Path::Path(PathFlavor flavor, std::string homeDir, bool allowUnsafePath,
           std::vector<std::string> safePaths)
    : flavor_(flavor),
      homeDir_(std::move(homeDir)),
      allowUnsafePath_(allowUnsafePath),
      safePaths_(std::move(safePaths)) {}

Path::Path(const Path& other)
    : flavor_(other.flavor_),
      homeDir_(other.HomeDir()),
      allowUnsafePath_(other.allowUnsafePath_),
      safePaths_(other.safePaths_) {}

Path Path::FromEnvironment(const PathEnvironment& env) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    return env.lookupEnv ? env.lookupEnv(name) : std::nullopt;
  };
  std::string base = env.userHome ? *env.userHome : env.workingDir;
  std::string home = filepath::Join(env.flavor, {base, ".config", EngineName});
  if (!(env.exists && env.exists(home))) {
    if (auto xdg = lookup("XDG_CONFIG_HOME")) home = filepath::Join(env.flavor, {*xdg, EngineName});
  }
  bool allowUnsafe = ParseEnvBool(lookup("SKIP_SAFE_PATH_CHECK"));
  std::vector<std::string> safePaths;
  if (auto list = lookup("SAFE_PATHS")) {
    for (const auto& part : filepath::SplitList(env.flavor, *list)) {
      std::string trimmed = TrimSpace(part);
      if (!trimmed.empty()) safePaths.push_back(std::move(trimmed));
    }
  }
  return Path(env.flavor, std::move(home), allowUnsafe, std::move(safePaths));
}

std::string Path::HomeDir() const {
  std::lock_guard lock(mu_);
  return homeDir_;
}

void Path::SetHomeDir(std::string homeDir) {
  std::lock_guard lock(mu_);
  homeDir_ = std::move(homeDir);
}

std::string Path::Resolve(std::string_view p) const {
  if (filepath::IsAbs(flavor_, p)) return std::string(p);
  return filepath::Join(flavor_, {HomeDir(), p});
}

namespace {

// Where the file system would take `path`: the real path of its nearest existing ancestor
// with the rest appended, so every link that exists on the way is followed. With
// `followLast` off, a last element that names an entry (not "." or "..") is kept as it
// stands: a link there is the entry itself. The text itself when nothing resolves.
std::string RealPath(const std::string& path, bool followLast) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  std::error_code ec;
  const fs::path name = p.filename();
  if (!followLast && !name.empty() && name != "." && name != "..") {
    fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return path;
    return (parent / name).string();
  }
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return path;
  return real.string();
}

}  // namespace

bool Path::UnderRoot(std::string_view p, bool followLast, bool strict) const {
  if (allowUnsafePath_) return true;
  const bool native = flavor_ == NativePathFlavor();
  std::string resolved = Resolve(p);
  if (native) resolved = RealPath(resolved, followLast);
  for (const auto& root : SafePaths()) {
    auto rel = filepath::Rel(flavor_, native ? RealPath(root, true) : root, resolved);
    if (!rel || !filepath::IsLocal(flavor_, *rel)) continue;
    if (strict && *rel == ".") continue;
    return true;
  }
  return false;
}

bool Path::IsSafePath(std::string_view p) const {
  return UnderRoot(p, true, false);
}

bool Path::IsSafeEntry(std::string_view p) const {
  return UnderRoot(p, false, true);
}

std::vector<std::string> Path::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safePaths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safePaths_.begin(), safePaths_.end());
  return out;
}

NotSafePathError Path::NotSafePath(std::string_view p) const {
  return NotSafePathError{std::string(p), SafePaths()};
}

std::string Path::GetPathByHash(std::string_view dir, std::string_view key) const {
  return filepath::Join(flavor_, {HomeDir(), dir, MD5Hex(key)});
}

std::string Path::GetAssetLocation(std::string_view file) const {
  return filepath::Join(flavor_, {HomeDir(), file});
}

std::string Path::Cache() const {
  return filepath::Join(flavor_, {HomeDir(), "cache.db"});
}

std::string Path::Lookup(std::initializer_list<std::string_view> accepted, std::string defaultName,
                         void (*record)(std::string)) const {
  std::string home = HomeDir();
  std::error_code ec;
  std::filesystem::directory_iterator it(home, ec);
  if (ec) return {};
  std::vector<std::string> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    files.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    for (std::string_view want : accepted) {
      if (EqualFoldASCII(name, want)) {
        record(name);
        return filepath::Join(flavor_, {home, name});
      }
    }
  }
  return filepath::Join(flavor_, {home, defaultName});
}

std::string Path::MMDB() const {
  return Lookup({"Country.mmdb", "geoip.db", "geoip.ovreldb"}, "geoip.ovreldb", SetGeoIPFileName);
}

std::string Path::ASN() const {
  return Lookup({"ASN.mmdb"}, ASNFileName(), SetASNFileName);
}

std::string Path::GeoIP() const {
  return Lookup({"GeoIP.dat"}, "GeoIP.dat", SetGeoIPFileName);
}

std::string Path::GeoSite() const {
  return Lookup({"GeoSite.dat"}, "GeoSite.dat", SetGeoSiteFileName);
}

Path& path() {
  static Path instance = Path::FromEnvironment(PathEnvironment::Current());
  return instance;
}

std::string GeoSiteFileName() {
  std::lock_guard lock(geoNames().mu);
  return geoNames().geoSite;
}
std::string GeoIPFileName() {
  std::lock_guard lock(geoNames().mu);
  return geoNames().geoIP;
}
std::string ASNFileName() {
  std::lock_guard lock(geoNames().mu);
  return geoNames().asn;
}
void SetGeoSiteFileName(std::string name) {
  std::lock_guard lock(geoNames().mu);
  geoNames().geoSite = std::move(name);
}
void SetGeoIPFileName(std::string name) {
  std::lock_guard lock(geoNames().mu);
  geoNames().geoIP = std::move(name);
}
void SetASNFileName(std::string name) {
  std::lock_guard lock(geoNames().mu);
  geoNames().asn = std::move(name);
}

std::string MD5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i)
    fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

}  // namespace tessik::constant
