#pragma once
// Where the engine keeps its files: the home directory (configuration, cache file, geo data,
// downloaded providers), the configuration file name, and the further directories in which
// user-supplied paths are allowed (SAFE_PATHS).
//
// `path()` is the one process-wide record, made from the environment at first use. Its home
// directory may be replaced (SetHomeDir) while other threads read it, so it is kept under a
// lock; everything else is fixed at construction.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/filepath.h"

namespace tessik::constant {

// What the start value of the path record is made from; `Current()` reads the running process.
struct PathEnvironment {
  PathFlavor flavor = NativePathFlavor();
  std::optional<std::string> userHome;  // nullopt when the OS could not tell
  std::string workingDir;
  std::function<std::optional<std::string>(const std::string& name)> lookupEnv;
  std::function<bool(const std::string& path)> exists;

  static PathEnvironment Current();
};

// The refusal of a user-supplied path.
struct NotSafePathError {
  std::string Path;                    // the refused path, after resolution
  std::vector<std::string> SafePaths;  // the home directory first, then SAFE_PATHS

  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [a b]"
  std::string Text() const;
  tessik::Error ToError() const { return tessik::Error::New(Text()); }
};

class Path {
 public:
  Path(PathFlavor flavor, std::string homeDir, bool allowUnsafePath = false,
       std::vector<std::string> safePaths = {});
  // The start value: <user home>/.config/velmora, or $XDG_CONFIG_HOME/velmora when that
  // directory does not exist and XDG_CONFIG_HOME is set; SKIP_SAFE_PATH_CHECK and SAFE_PATHS
  // as described on the fields.
  static Path FromEnvironment(const PathEnvironment& env);

  Path(const Path& other);
  Path& operator=(const Path&) = delete;

  PathFlavor flavor() const { return flavor_; }
  std::string HomeDir() const;
  void SetHomeDir(std::string homeDir);
  // "config.yaml", not joined to the home directory.
  const std::string& Config() const { return configFile_; }
  bool AllowUnsafePath() const { return allowUnsafePath_; }

  // An absolute path unchanged; a relative one joined to the home directory (and cleaned).
  std::string Resolve(std::string_view path) const;
  // True when the resolved path is the home directory, one of SAFE_PATHS, or below one of them
  // (always true when the check is switched off). Where the path is of this platform's flavour
  // the check is made on real paths: every symbolic link of the path that exists is followed
  // (the real path of its nearest existing ancestor, then the rest), and the roots are taken
  // by their real paths too, so that a link inside the home directory that points outside
  // does not pass. Paths of the other flavour are checked by their text.
  bool IsSafePath(std::string_view path) const;
  // The same for an operation on the entry itself, such as removing it: its last element is
  // not followed (a link is the entry), and only what lies strictly below a root passes, never
  // a root itself ("", ".", the home directory).
  bool IsSafeEntry(std::string_view path) const;
  // The home directory followed by the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;
  NotSafePathError NotSafePath(std::string_view path) const;
  // The refusal as an engine error, for callers that return it.
  tessik::Error ErrNotSafePath(std::string_view path) const { return NotSafePath(path).ToError(); }

  // <home>/<dir>/<md5 of key in lower-case hex>.
  std::string GetPathByHash(std::string_view dir, std::string_view key) const;
  std::string GetAssetLocation(std::string_view file) const;
  std::string Cache() const;

  // Geo data files found in the home directory (case-insensitive names, first in name order);
  // each records the name it found in the matching file-name variable below. Empty when the
  // home directory cannot be listed.
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  bool UnderRoot(std::string_view path, bool followLast, bool strict) const;
  std::string Lookup(std::initializer_list<std::string_view> accepted, std::string defaultName,
                     void (*record)(std::string)) const;

  const PathFlavor flavor_;
  mutable std::mutex mu_;  // guards homeDir_; taken by every accessor, never across I/O
  std::string homeDir_;
  const std::string configFile_ = "config.yaml";
  const bool allowUnsafePath_;
  const std::vector<std::string> safePaths_;
};

// The process-wide path record.
Path& path();

// Names of the geo data files as last found by the look-ups ("GeoSite.dat", "GeoIP.dat",
// "ASN.mmdb" at start). Safe to read and write from any thread.
std::string GeoSiteFileName();
std::string GeoIPFileName();
std::string ASNFileName();
void SetGeoSiteFileName(std::string name);
void SetGeoIPFileName(std::string name);
void SetASNFileName(std::string name);

// The hexadecimal MD5 digest of the bytes (32 lower-case digits).
std::string MD5Hex(std::string_view bytes);

}  // namespace tessik::constant
