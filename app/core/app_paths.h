#pragma once

// The app's directories, asked of the platform once, and every path derived from them. The
// getters wait for the answer they need; a query that failed makes them fail with its error.
//
// Threads: the event loop's thread.

#include <optional>
#include <string>

#include "core/async.h"
#include "model/record.h"

namespace tessik::app {

class AppPaths {
 public:
  // The answers of the platform (the desktop's per-application data directory, the Downloads
  // folder, the temporary directory), queried at once.
  static AppPaths& instance();
  // Slots completed by the caller (tests, and a start-up that knows its directories).
  AppPaths();
  void completeSupport(std::string dir) { support_.set(std::move(dir)); }
  void completeDownloads(std::optional<std::string> dir) { downloads_.set(std::move(dir)); }
  void completeTemporary(std::string dir) { temporary_.set(std::move(dir)); }
  void failSupport(const std::string& why);

  async::Future<std::string> homeDirectory() const { return support_.future(); }
  async::Future<std::string> databasePath() const;
  async::Future<std::string> preferencesFilePath() const;
  async::Future<std::string> lockFilePath() const;
  async::Future<std::string> configFilePath() const;
  async::Future<std::string> profilesDirectory() const;
  async::Future<std::string> profileFilePathById(Int id) const;
  async::Future<std::string> providersRootDirectory() const;
  async::Future<std::string> profileProvidersDirectory(Int id) const;
  async::Future<std::string> scriptsDirectory() const;
  async::Future<std::string> scriptFilePath(Int id) const;
  async::Future<std::string> tempFilePath() const;
  // Fails when the platform has no Downloads folder.
  async::Future<std::string> downloadsDirPath() const;

 private:
  async::Future<std::string> underHome(std::string relative) const;
  async::Promise<std::string> support_;
  async::Promise<std::optional<std::string>> downloads_;
  async::Promise<std::string> temporary_;
};

// Joins with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

// File names under the home directory that the core and the app share.
inline constexpr const char* kConfigFileName = "config.yaml";
inline constexpr const char* kProfilesDirName = "profiles";
inline constexpr const char* kProvidersDirName = "providers";
inline constexpr const char* kScriptsDirName = "scripts";

}  // namespace tessik::app
