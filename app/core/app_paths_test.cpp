#include "core/app_paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/test_util.h"

namespace tessik::app {
namespace {

// The paths of AppPaths::instance() in a child process of the test binary, with HOME and the
// XDG directories of `env` and nothing else of the desktop's.
std::map<std::string, std::string> appPathsOfChild(const std::map<QString, QString>& env) {
  QProcessEnvironment environment;
  environment.insert("PATH", qEnvironmentVariable("PATH"));
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  for (const auto& [name, value] : env) environment.insert(name, value);
  QProcess child;
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(), {"--child", "app-paths"});
  EXPECT_TRUE(child.waitForFinished(30000));
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
  std::map<std::string, std::string> out;
  for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split('\n')) {
    const auto sep = line.indexOf(QRegularExpression("[=!]"));
    if (sep < 0) continue;
    // A failed getter shows as "!" and its error, so that a comparison names it.
    out[line.left(sep).toStdString()] = line.mid(sep).toStdString();
  }
  return out;
}

TEST(AppPaths, PlatformDirectoriesOfAPrivateHome) {
  testing::TempDir root;
  const std::string home = root.file("home"), data = root.file("data"), tmp = root.file("tmp");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(tmp);
  const auto paths =
      appPathsOfChild({{"HOME", QString::fromStdString(home)},
                       {"XDG_DATA_HOME", QString::fromStdString(data)},
                       {"XDG_CONFIG_HOME", QString::fromStdString(root.file("config"))},
                       {"TMPDIR", QString::fromStdString(tmp)}});
  const std::string app = data + "/tessik";
  const std::map<std::string, std::string> expected = {
      {"home", "=" + app},
      {"database", "=" + app + "/database.sqlite"},
      {"preferences", "=" + app + "/preferences.json"},
      {"lock", "=" + app + "/tessik.lock"},
      {"config", "=" + app + "/config.yaml"},
      {"profiles", "=" + app + "/profiles"},
      {"profile", "=" + app + "/profiles/42.yaml"},
      {"providers", "=" + app + "/profiles/providers"},
      {"profileProviders", "=" + app + "/profiles/providers/42"},
      {"scripts", "=" + app + "/scripts"},
      {"script", "=" + app + "/scripts/42.js"},
      {"downloads", "=" + home + "/Downloads"},
  };
  for (const auto& [name, path] : expected)
    EXPECT_EQ(paths.count(name) ? paths.at(name) : "", path) << name;
  ASSERT_TRUE(paths.count("temp"));
  EXPECT_EQ(paths.at("temp").rfind("=" + tmp + "/temp", 0), 0u) << paths.at("temp");
  // Asking for paths creates nothing: whoever writes a file makes its directories.
  EXPECT_FALSE(std::filesystem::exists(app));
}

TEST(AppPaths, DataUnderHomeAndTheDesktopsDownloadsFolder) {
  testing::TempDir root;
  const std::string home = root.file("home");
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const auto paths = appPathsOfChild({{"HOME", QString::fromStdString(home)}});
  EXPECT_EQ(paths.count("home") ? paths.at("home") : "", "=" + home + "/.local/share/tessik");
  EXPECT_EQ(paths.count("downloads") ? paths.at("downloads") : "", "=" + home + "/Fetched");
}

TEST(AppPaths, GettersWaitForTheirAnswer) {
  AppPaths paths;
  auto database = paths.databasePath();
  auto profile = paths.profileFilePathById(7);
  auto temp = paths.tempFilePath();
  auto downloads = paths.downloadsDirPath();
  EXPECT_FALSE(database.ready());
  EXPECT_FALSE(profile.ready());
  EXPECT_FALSE(temp.ready());
  EXPECT_FALSE(downloads.ready());

  paths.completeSupport("/srv/tessik");
  ASSERT_TRUE(testing::waitFor([&] { return database.ready() && profile.ready(); }));
  EXPECT_EQ(database.get(), "/srv/tessik/database.sqlite");
  EXPECT_EQ(profile.get(), "/srv/tessik/profiles/7.yaml");
  // Each slot is its own answer.
  EXPECT_FALSE(temp.ready());
  EXPECT_FALSE(downloads.ready());

  paths.completeTemporary("/scratch");
  ASSERT_TRUE(testing::waitFor([&] { return temp.ready(); }));
  auto second = paths.tempFilePath();
  ASSERT_TRUE(testing::waitFor([&] { return second.ready(); }));
  EXPECT_EQ(temp.get().rfind("/scratch/temp", 0), 0u) << temp.get();
  EXPECT_NE(temp.get(), second.get());

  paths.completeDownloads("/home/u/Downloads");
  ASSERT_TRUE(testing::waitFor([&] { return downloads.ready(); }));
  EXPECT_EQ(downloads.get(), "/home/u/Downloads");
}

TEST(AppPaths, AFailedQueryFailsItsGettersInsteadOfHanging) {
  AppPaths paths;
  auto lock = paths.lockFilePath();
  auto downloads = paths.downloadsDirPath();
  paths.failSupport("no application data directory");
  paths.completeDownloads(std::nullopt);
  ASSERT_TRUE(testing::waitFor([&] { return lock.ready() && downloads.ready(); }));
  lock.ignoreFailure();
  downloads.ignoreFailure();
  ASSERT_TRUE(lock.failed());
  EXPECT_EQ(async::errorText(lock.error()), "no application data directory");
  ASSERT_TRUE(downloads.failed());
  EXPECT_EQ(async::errorText(downloads.error()), "the platform has no Downloads folder");
  // A getter asked after the failure fails as well.
  auto late = paths.scriptsDirectory();
  ASSERT_TRUE(testing::waitFor([&] { return late.ready(); }));
  late.ignoreFailure();
  EXPECT_TRUE(late.failed());
}

}  // namespace
}  // namespace tessik::app
