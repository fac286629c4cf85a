#include "core/app_paths.h"

#include <QDir>
#include <QStandardPaths>
#include <stdexcept>

#include "core/core_connection.h"

namespace tessik::app {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

AppPaths::AppPaths() = default;

AppPaths& AppPaths::instance() {
  static AppPaths* paths = [] {
    auto* p = new AppPaths();
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (support.isEmpty()) {
      p->failSupport("the platform has no application data directory");
    } else {
      p->completeSupport(support.toStdString());
    }
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    p->completeDownloads(downloads.isEmpty() ? std::nullopt
                                             : std::optional(downloads.toStdString()));
    p->completeTemporary(QDir::tempPath().toStdString());
    return p;
  }();
  return *paths;
}

void AppPaths::failSupport(const std::string& why) {
  support_.fail(std::make_exception_ptr(std::runtime_error(why)));
}

namespace {

async::Future<std::string> joined(async::Future<std::string> dir, std::string name) {
  co_return joinPath(co_await dir, name);
}

}  // namespace

async::Future<std::string> AppPaths::underHome(std::string relative) const {
  return joined(support_.future(), std::move(relative));
}

async::Future<std::string> AppPaths::databasePath() const {
  return underHome("database.sqlite");
}
async::Future<std::string> AppPaths::preferencesFilePath() const {
  return underHome("preferences.json");
}
async::Future<std::string> AppPaths::lockFilePath() const {
  return underHome("tessik.lock");
}
async::Future<std::string> AppPaths::configFilePath() const {
  return underHome(kConfigFileName);
}
async::Future<std::string> AppPaths::profilesDirectory() const {
  return underHome(kProfilesDirName);
}
async::Future<std::string> AppPaths::profileFilePathById(Int id) const {
  return underHome(joinPath(kProfilesDirName, std::to_string(id) + ".yaml"));
}
async::Future<std::string> AppPaths::providersRootDirectory() const {
  return underHome(joinPath(kProfilesDirName, kProvidersDirName));
}
async::Future<std::string> AppPaths::profileProvidersDirectory(Int id) const {
  return underHome(joinPath(joinPath(kProfilesDirName, kProvidersDirName), std::to_string(id)));
}
async::Future<std::string> AppPaths::scriptsDirectory() const {
  return underHome(kScriptsDirName);
}
async::Future<std::string> AppPaths::scriptFilePath(Int id) const {
  return underHome(joinPath(kScriptsDirName, std::to_string(id) + ".js"));
}
async::Future<std::string> AppPaths::tempFilePath() const {
  return joined(temporary_.future(), "temp" + createRequestId());
}

namespace {

async::Future<std::string> downloadsOrFail(async::Future<std::optional<std::string>> dir) {
  auto d = co_await dir;
  if (!d) throw std::runtime_error("the platform has no Downloads folder");
  co_return *d;
}

}  // namespace

async::Future<std::string> AppPaths::downloadsDirPath() const {
  return downloadsOrFail(downloads_.future());
}

}  // namespace tessik::app
